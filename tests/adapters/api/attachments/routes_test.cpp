#include "adapters/api/attachments/routes.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/http/own_user.hpp"
#include "adapters/api/chat_hub_fixture.hpp"
#include "domain/fleet/access.hpp"
#include "support/log_capture.hpp"
#include "adapters/http/test_util.hpp"

namespace tavrel::testing {
namespace {

namespace http = adapters::http;

constexpr std::uint64_t kFileLimit = 26'214'400;

struct FormPart {
  std::string disposition;  // the Content-Disposition value
  std::optional<std::string> content_type;
  std::string content;
};

std::string form_body(const std::vector<FormPart>& parts, const std::string& boundary = "BoUnDaRy") {
  std::string out;
  for (const auto& p : parts) {
    out += "--" + boundary + "\r\nContent-Disposition: " + p.disposition + "\r\n";
    if (p.content_type) out += "Content-Type: " + *p.content_type + "\r\n";
    out += "\r\n" + p.content + "\r\n";
  }
  return out + "--" + boundary + "--\r\n";
}

FormPart file(std::string name, std::string content, std::optional<std::string> type = std::nullopt,
              std::string field = "file") {
  return {"form-data; name=\"" + field + "\"; filename=\"" + name + "\"", std::move(type), std::move(content)};
}

class Uploads : public ::testing::Test {
 protected:
  Answer upload(std::string body, std::string thread = "t1", bool token = true,
                std::string type = "multipart/form-data; boundary=BoUnDaRy") {
    return hub.call("POST", "/api/threads/" + thread + "/uploads", std::move(body), {{"content-type", type}}, token);
  }
  Answer upload(const std::vector<FormPart>& parts) { return upload(form_body(parts)); }
  std::vector<std::string> stored_files() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(hub.dir.path() / "blobs")) {
      if (e.is_regular_file()) names.push_back(e.path().filename().string());  // not the incoming folder
    }
    return names;
  }

  ChatHub hub;
};

TEST_F(Uploads, EveryPartIsAnAttachmentInFormOrderAndDownloadsByteForByte) {
  std::string picture("\x89PNG\r\n\x1a\n\0\r\n--BoUnDaR", 21);
  auto a = upload({file("사진 1.png", picture, "image/png", "first"),
                   {"form-data; name=\"second\"", std::nullopt, "plain text"},
                   file("notes.txt", "메모", std::nullopt, "third")});
  ASSERT_EQ(a.status, 200u) << a.body;
  const auto& records = a.json.get("attachments").as_array();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].get("file_name"), json::Value("사진 1.png"));
  EXPECT_EQ(records[0].get("content_type"), json::Value("image/png"));
  EXPECT_EQ(records[0].get("size_bytes"), json::Value(picture.size()));
  EXPECT_EQ(records[1].get("file_name"), json::Value("file"));  // no file name in the part
  EXPECT_EQ(records[2].get("content_type"), json::Value("text/plain; charset=utf-8"));  // worked out by the service

  std::string id = records[0].get("id").as_string();
  auto got = hub.call("GET", "/api/attachments/" + id);
  ASSERT_EQ(got.status, 200u);
  EXPECT_EQ(got.body, picture);
  EXPECT_EQ(header_or(got.response, "content-type"), "image/png");
  EXPECT_EQ(header_or(got.response, "content-disposition"), "inline; filename*=UTF-8''%EC%82%AC%EC%A7%84%201.png");
  EXPECT_EQ(header_or(got.response, "cache-control"), "private, max-age=31536000, immutable");
  EXPECT_EQ(header_or(got.response, "x-content-type-options"), "nosniff");
  EXPECT_EQ(header_or(got.response, "content-security-policy"), "<none>");
}

TEST_F(Uploads, AnAttachmentGoesWithAMessageToTheEngine) {
  auto created = hub.send_json("POST", "/api/threads", R"({"text":"첨부 시험"})");
  ASSERT_EQ(created.status, 200u) << created.body;
  hub.finish_turns();
  std::string thread = created.json.get("thread").get("id").as_string();
  auto a = upload(form_body({file("a.txt", "하나"), file("b.txt", "둘")}), thread);
  ASSERT_EQ(a.status, 200u) << a.body;
  std::string ids = json::write(json::Value::array({a.json.get("attachments").at(0).get("id"),
                                                    a.json.get("attachments").at(1).get("id")}));
  auto sent = hub.send_json("POST", "/api/threads/" + thread + "/messages", R"({"text":"봐 줘","attachments":)" + ids + "}");
  ASSERT_EQ(sent.status, 200u) << sent.body;
  hub.finish_turns();
  // The echo engine names the number of attached files whose paths reached it.
  auto messages = hub.call("GET", "/api/threads/" + thread + "/messages");
  ASSERT_EQ(messages.status, 200u);
  EXPECT_NE(messages.body.find("첨부 2개도 함께 받았습니다."), std::string::npos) << messages.body;
}

TEST_F(Uploads, ActiveTypesAreServedAsSandboxedDownloads) {
  auto a = upload({file("page.html", "<script>alert(1)</script>", "text/html"),
                   file("logo.svg", "<svg onload=alert(1)/>", "image/svg+xml")});
  ASSERT_EQ(a.status, 200u) << a.body;
  for (const auto& record : a.json.get("attachments").as_array()) {
    auto got = hub.call("GET", "/api/attachments/" + record.get("id").as_string());
    ASSERT_EQ(got.status, 200u);
    EXPECT_TRUE(header_or(got.response, "content-disposition").starts_with("attachment; filename*=UTF-8''"));
    EXPECT_EQ(header_or(got.response, "content-security-policy"), "sandbox");
    EXPECT_EQ(header_or(got.response, "x-content-type-options"), "nosniff");
  }
}

TEST_F(Uploads, FileLimitIsExactAndEarlierFilesStay) {
  auto exact = upload({file("exact.bin", std::string(kFileLimit, 'x'))});
  EXPECT_EQ(exact.status, 200u);
  auto over = upload({file("small.txt", "kept"), file("over.bin", std::string(kFileLimit + 1, 'x'))});
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, R"({"error":"파일이 너무 커요(25.0MB). 25MB 까지 올릴 수 있어요."})");
  EXPECT_EQ(stored_files().size(), 2u);  // the exact one and the small one before the refusal
}

// A form the body limit cut is answered with the file limit's 413 and the size of the part it cut, from the body's
// whole length (announced, or counted to the end by the transport) where that is known; never with the "read again"
// 400 that no retry mends. Files before the cut stay stored.
TEST_F(Uploads, AFormCutAtTheBodyLimitGetsTheSizeOfThePartItCut) {
  constexpr std::uint64_t kMiB = 1'048'576;
  const std::string closing = "\r\n--BoUnDaRy--\r\n";
  const std::string first = form_body({file("a.txt", "before the cut")});
  const std::string kept = first.substr(0, first.size() - closing.size() + 2);  // its part, up to the next line
  const std::string big_head = "--BoUnDaRy\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
  struct Case {
    const char* name;
    std::string body;                         // what the transport read
    std::optional<std::uint64_t> body_length;  // the body's whole length, when it knows it
    const char* size;
    std::size_t stored;
  };
  const std::uint64_t edge = 27 * kMiB + kMiB / 4;  // 27.25 MiB: one byte either side rounds apart
  const Case cases[] = {
      {"cut in a part's content, just under 27.25 MiB", kept + big_head + std::string(3000, 'y'),
       kept.size() + big_head.size() + (edge - 1) + closing.size(), "27.2", 1},
      {"cut in a part's content, just over 27.25 MiB", kept + big_head + std::string(3000, 'y'),
       kept.size() + big_head.size() + (edge + 1) + closing.size(), "27.3", 1},
      {"announced past the limit, nothing read", "", big_head.size() + 40 * kMiB + closing.size(), "40.0", 0},
      {"cut in a later part's head", kept + big_head.substr(0, 20),
       kept.size() + big_head.size() + 30 * kMiB + closing.size(), "30.0", 1},
      {"length unknown: at least past the file limit", kept + big_head + std::string(3000, 'y'), std::nullopt, "25.0", 1},
  };
  for (const auto& c : cases) {
    for (const auto& name : stored_files()) std::filesystem::remove(hub.dir.path() / "blobs" / name);
    http::Request req;
    req.method = "POST";
    req.path = "/api/threads/t1/uploads";
    req.headers.add("authorization", "Bearer " + std::string(kHubToken));
    req.headers.add("content-type", "multipart/form-data; boundary=BoUnDaRy");
    req.body = c.body;
    req.body_over_limit = true;
    req.body_length = c.body_length;
    req.peer = "127.0.0.1";
    from_own_user(req);
    auto routes = adapters::http_api::api_routes(std::make_shared<const adapters::http_api::ApiState>(hub.state));
    auto r = hub.run(routes.dispatch(req));
    EXPECT_EQ(r.status, 413u) << c.name;
    EXPECT_EQ(r.body.bytes(), std::string(R"({"error":"파일이 너무 커요()") + c.size + R"(MB). 25MB 까지 올릴 수 있어요."})")
        << c.name;
    EXPECT_EQ(stored_files().size(), c.stored) << c.name;
  }
}

TEST_F(Uploads, MalformedAndEmptyForms) {
  auto json_type = upload("{}", "t1", true, "application/json");
  EXPECT_EQ(json_type.status, 400u);
  EXPECT_EQ(json_type.body, "Invalid `boundary` for `multipart/form-data` request");
  // The missing boundary is found before the token is looked at.
  EXPECT_EQ(upload("{}", "t1", false, "multipart/form-data").status, 400u);

  LogCapture logs;
  auto bad_head = upload("--BoUnDaRy\r\nnot a header\r\n\r\nx\r\n--BoUnDaRy--");
  EXPECT_EQ(bad_head.status, 400u);
  EXPECT_EQ(bad_head.body, R"({"error":"올린 파일을 읽지 못했어요. 다시 올려 주세요"})");
  EXPECT_TRUE(logs.count("업로드를 읽지 못했다") > 0);

  auto cut = upload("--BoUnDaRy\r\nContent-Disposition: form-data; name=f\r\n\r\nno end");
  EXPECT_EQ(cut.status, 400u);
  EXPECT_EQ(cut.body, R"({"error":"파일 내용을 읽지 못했어요. 다시 올려 주세요"})");

  auto empty = upload("--BoUnDaRy--\r\n");
  EXPECT_EQ(empty.status, 400u);
  EXPECT_EQ(empty.body, R"({"error":"올린 파일이 없어요. 파일을 골라 다시 올려 주세요"})");

  EXPECT_EQ(upload(form_body({file("a.txt", "x")}), "t1", false).status, 401u);
  EXPECT_TRUE(stored_files().empty());
}

TEST_F(Uploads, DownloadRefusals) {
  auto a = upload({file("gone.txt", "x")});
  ASSERT_EQ(a.status, 200u);
  const auto& record = a.json.get("attachments").at(0);
  std::string id = record.get("id").as_string();

  auto unknown = hub.call("GET", "/api/attachments/no-such-id");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"error":"첨부가 없어졌어요"})");

  // The view token counts in the query only; the hub token only in the header.
  std::string view = domain::fleet_access::view_token(kHubToken, domain::fleet_access::kViewLabel);
  EXPECT_EQ(hub.call("GET", "/api/attachments/" + id + "?token=" + view, {}, {}, false).status, 200u);
  EXPECT_EQ(hub.call("GET", "/api/attachments/" + id, {}, {{"authorization", "Bearer " + view}}, false).status, 401u);
  EXPECT_EQ(hub.call("GET", "/api/attachments/" + id + "?token=" + std::string(kHubToken), {}, {}, false).status, 401u);

  std::filesystem::remove(hub.dir.path() / "blobs" / record.get("stored_name").as_string());
  auto missing = hub.call("GET", "/api/attachments/" + id);
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"파일이 사라졌어요"})");
}

}  // namespace
}  // namespace tavrel::testing
