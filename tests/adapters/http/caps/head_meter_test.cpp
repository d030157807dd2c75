#include "adapters/http/caps/head_meter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::adapters::http {
namespace {

using Verdict = HeadMeter::Verdict;
using Section = HeadMeter::Section;

// The verdict on a section's bytes, given all at once or one more byte at a time (the parser taking nothing), and
// where a byte at a time first gave it.
struct Measured {
  Verdict at_once;
  Verdict by_bytes;
  std::size_t at = 0;
};
Measured measure(std::string_view bytes, std::size_t limit, Section section) {
  Measured out{HeadMeter(limit, section).measure(bytes), Verdict::more};
  HeadMeter meter(limit, section);
  for (std::size_t n = 1; n <= bytes.size() && out.by_bytes == Verdict::more; ++n) {
    out.by_bytes = meter.measure(bytes.substr(0, n));
    out.at = n;
  }
  return out;
}

TEST(FieldCost, ANameAValueAnd32BytesOrTheHeaderThatKeepsItWhenMore) {
  // No field costs less than the Header that keeps it.
  EXPECT_EQ(field_cost(1, 0), field_cost(0, 0));
  EXPECT_GE(field_cost(1, 0), 32u + 1);
  // A long one costs its text and at least the 32 bytes.
  EXPECT_GE(field_cost(10, 5000), 5010u + 32);
  EXPECT_GT(field_cost(10, 5001), field_cost(10, 5000));
}

// Fields are counted by name and value as the parser keeps them (the spaces around a value dropped), the request line
// by its bytes; the verdict falls where the bytes first pass the limit, however they come.
TEST(HeadMeter, CountsEachLineAsTheParserKeepsItWhereverTheBytesSplit) {
  const std::size_t a = field_cost(1, 0);
  const std::string line = "GET / HTTP/1.1\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::size_t limit;
    Section section;
    Verdict verdict;
    std::size_t at;  // where a byte at a time gives it
  };
  const std::vector<Case> cases = {
      {"a head within the limit, bytes after its end unlooked at", line + "a:\r\na:   \t\r\n\r\nGET", line.size() + 2 * a,
       Section::head, Verdict::whole, line.size() + 4 + 8 + 2},
      // A byte of one more field is over already.
      {"one field more than the limit", line + "a:\r\na:\r\n\r\n", line.size() + a, Section::head, Verdict::over,
       line.size() + 5},
      {"the request line alone past it", line, line.size() - 1, Section::head, Verdict::over, line.size()},
      {"a line still coming, by its bytes", line + std::string(100, 'x'), line.size() + 50, Section::head,
       Verdict::over, line.size() + 51},
      {"bytes past the limit, though the fields' count is not", "a:" + std::string(200, ' ') + "b\r\n\r\n", 100,
       Section::trailers, Verdict::over, 101},
      {"trailers have no request line", "x-t: t\r\n\r\n", a + 2, Section::trailers, Verdict::whole, 10},
      {"an empty trailer section", "\r\n", 8, Section::trailers, Verdict::whole, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = measure(c.bytes, c.limit, c.section);
    EXPECT_EQ(m.at_once, c.verdict);
    EXPECT_EQ(m.by_bytes, c.verdict);
    EXPECT_EQ(m.at, c.at);
  }
}

// The parser takes whole lines from the front as they come: what it took is still counted.
TEST(HeadMeter, LinesTheParserTookStillCount) {
  const std::size_t a = field_cost(1, 0);
  const std::string line = "GET / HTTP/1.1\r\n";
  HeadMeter meter(line.size() + 2 * a, Section::head);
  std::string unread = line + "a:\r\na:\r\n";
  EXPECT_EQ(meter.measure(unread), Verdict::more);
  meter.taken(line.size() + 4);
  unread.erase(0, line.size() + 4);
  EXPECT_EQ(meter.measure(unread), Verdict::more);
  unread += "a:\r\n";
  EXPECT_EQ(meter.measure(unread), Verdict::over);
}

}  // namespace
}  // namespace tavrel::adapters::http
