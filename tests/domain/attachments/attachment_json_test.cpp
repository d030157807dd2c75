#include "domain/attachments/attachment_json.hpp"

#include <gtest/gtest.h>

namespace tavrel::domain {
namespace {

TEST(AttachmentJson, ValueFormWithSortedKeysAndUtf8Name) {
  Attachment a{"0190-a", "보고서 \"최종\".pdf", "0190-a.pdf", "application/pdf", 26'214'400};
  EXPECT_EQ(json::write(json::to_value(a)),
            R"({"content_type":"application/pdf","file_name":"보고서 \"최종\".pdf","id":"0190-a",)"
            R"("size_bytes":26214400,"stored_name":"0190-a.pdf"})");
}

}  // namespace
}  // namespace tavrel::domain
