#pragma once
// Side models that answer what the test set and record what they were asked.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/ports/side_models.hpp"

namespace tavrel::testing {

struct FakeTitler final : app::Titler {
  std::optional<std::string> answer = "새 제목";
  std::vector<std::pair<std::optional<std::string>, std::string>> asked;
  std::mutex mu;
  boost::asio::awaitable<std::optional<std::string>> title(std::optional<std::string> current,
                                                           std::string input) override {
    std::lock_guard lk(mu);
    asked.emplace_back(std::move(current), std::move(input));
    co_return answer;
  }
};

struct FakeSuggester final : app::Suggester {
  std::vector<std::string> answer{"다음 말"};
  std::vector<std::pair<std::string, std::string>> asked;
  std::mutex mu;
  boost::asio::awaitable<std::vector<std::string>> suggest(std::string user, std::string answer_text) override {
    std::lock_guard lk(mu);
    asked.emplace_back(std::move(user), std::move(answer_text));
    co_return answer;
  }
};

struct FakeRecapper final : app::Recapper {
  std::optional<std::string> answer = "요지 한 줄";
  std::vector<std::string> asked;
  std::mutex mu;
  boost::asio::awaitable<std::optional<std::string>> recap(std::string answer_text) override {
    std::lock_guard lk(mu);
    asked.push_back(std::move(answer_text));
    co_return answer;
  }
};

struct FakeLinkTitles final : app::LinkTitles {
  std::map<std::string, std::string> answer;
  std::vector<std::vector<std::string>> asked;
  boost::asio::awaitable<std::map<std::string, std::string>> titles(std::vector<std::string> links) override {
    asked.push_back(links);
    co_return answer;
  }
};

}  // namespace tavrel::testing
