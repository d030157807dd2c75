#include "domain/chat/notice.hpp"

namespace tavrel::domain {

std::string notice_addition(bool after_text, std::string_view notice) {
  if (notice.empty()) return {};
  std::string out;
  if (after_text) out += kNoticeBreak;
  out += notice;
  return out;
}

}  // namespace tavrel::domain
