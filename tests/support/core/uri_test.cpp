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

}  // namespace
}  // namespace tavrel::uri
