#include "support/core/uri.hpp"

#include <gtest/gtest.h>

namespace tavrel::uri {
namespace {

TEST(UriEncode, KeepsUnreservedAndEncodesEveryOtherByteInUpperCaseHex) {
  EXPECT_EQ(encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(encode("a b/c?d=e&f+g%"), "a%20b%2Fc%3Fd%3De%26f%2Bg%25");
  EXPECT_EQ(encode("\xed\x95\x9c"), "%ED%95%9C");
  EXPECT_EQ(encode(std::string("\0\n", 2)), "%00%0A");
  EXPECT_EQ(encode(""), "");
}

TEST(UriDecode, DecodesEscapesAndLeavesBrokenOnesAndPlusAlone) {
  EXPECT_EQ(decode("a%41%2f"), "aA/");
  EXPECT_EQ(decode("100%"), "100%");
  EXPECT_EQ(decode("%zz%4"), "%zz%4");
  EXPECT_EQ(decode("a+b"), "a+b");
  EXPECT_EQ(decode("%ED%95%9C"), "\xed\x95\x9c");
  EXPECT_EQ(decode(encode("a b/c?%")), "a b/c?%");
}

}  // namespace
}  // namespace tavrel::uri
