#pragma once
// The fake Google (tests/fakes/google_server.py) on loopback for one test: its behaviour file, its request log,
// and a token file whose token_uri points at it.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/async/process/process.hpp"
#include "support/async/runtime.hpp"
#include "support/core/json/json.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::testing {

class GoogleFake {
 public:
  GoogleFake() {
    async::Command cmd{"python3",
                       {std::string(TAVREL_TEST_FAKES) + "/google_server.py", (dir_ / "config.json").string(),
                        (dir_ / "requests.jsonl").string()},
                       {},
                       {}};
    auto child = async::Child::start(io_.get_executor(), cmd);
    if (!child) throw std::runtime_error(child.error().text);
    server_.emplace(std::move(*child));
    auto line = async::block_on(io_, server_->read_line());
    if (!line || !*line) throw std::runtime_error("the fake Google printed no port");
    base_ = "http://127.0.0.1:" + **line;
    std::ofstream(dir_ / "requests.jsonl");
  }
  ~GoogleFake() {
    if (server_) server_->kill();
  }
  GoogleFake(const GoogleFake&) = delete;
  GoogleFake& operator=(const GoogleFake&) = delete;

  const std::string& base() const { return base_; }
  std::string events_url() const { return base_ + "/calendar/v3/calendars/primary/events"; }
  std::string token_url() const { return base_ + "/token"; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path token_file() const { return dir_ / "token.json"; }

  // The behaviour file (see google_server.py).
  void configure(const std::string& json_text) const { std::ofstream(dir_ / "config.json") << json_text; }

  // A token file that refreshes at this fake, with `extra` members (JSON text of an object's inside) added.
  void write_token(const std::string& token, const std::string& expiry, const std::string& extra = "") const {
    std::ofstream out(token_file());
    out << R"({"token":")" << token << R"(","refresh_token":"r/1+x","client_id":"cid","client_secret":"s+/",)"
        << R"("token_uri":")" << token_url() << R"(","expiry":")" << expiry << '"';
    if (!extra.empty()) out << "," << extra;
    out << "}";
  }

  // Every request so far, in order.
  std::vector<json::Value> requests() const {
    std::vector<json::Value> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (auto v = json::parse(line)) out.push_back(std::move(*v));
    }
    return out;
  }
  std::size_t count(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r.get("path") == json::Value(path);
    return n;
  }

 private:
  TempDir dir_;
  boost::asio::io_context io_;
  std::optional<async::Child> server_;
  std::string base_;
};

}  // namespace tavrel::testing
