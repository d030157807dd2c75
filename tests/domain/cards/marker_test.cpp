#include "domain/cards/marker.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace tavrel::domain::card {
namespace {

TEST(SubmitMarker, LastNonBlankLines) {
  const std::pair<const char*, bool> cases[] = {
      {"끝\n제출상태：완료", true},
      {"끝\n제출상태:완료\r\n", true},
      {"**제출상태 : 완료**", true},
      {"`제출상태: 완료` 입니다", true},
      {"제출상태:완료\n1\n2\n3\n4\n5", true},
      {"제출상태:완료\n1\n2\n3\n4\n5\n6", false},
      {"제출상태:완료\n1\n \n\t\n2\n\n3\n4\n5", true},
      {"제출상태:\u00A0완료", false},
      {"제출상태:\t완료", false},
      {"제출상태: 미완료", false},
      {"", false},
      {"\n\n", false},
      {"제출상태:완료\n", true},
      {"\n제출상태:완료", true},
      {"제출상태:완료\r\n\r\n1\r\n2\r\n3\r\n4\r\n5\r\n", true},
  };
  for (auto& [text, want] : cases) EXPECT_EQ(has_submit_marker(text), want) << text;
  EXPECT_EQ(strip_marker_noise(" a*`b\t\u00A0"), "ab\t\u00A0");
}

}  // namespace
}  // namespace tavrel::domain::card
