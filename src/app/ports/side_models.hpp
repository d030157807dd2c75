#pragma once
// The one-operation ports of the side models. Their operations never fail: a failure is no value plus a
// log event of the model itself.
// NOTE: provisional shape used by the turn pipeline until the side-model ports land on main.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tavrel::app {

class Titler {
 public:
  virtual ~Titler() = default;
  // A title for the input; with a current title the model may keep it (none) or give a new one.
  virtual boost::asio::awaitable<std::optional<std::string>> title(std::optional<std::string> current,
                                                                   std::string input) = 0;
};

class Suggester {
 public:
  virtual ~Suggester() = default;
  // Up to three candidate next messages, in the model's order.
  virtual boost::asio::awaitable<std::vector<std::string>> suggest(std::string user_text, std::string answer) = 0;
};

class Recapper {
 public:
  virtual ~Recapper() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> recap(std::string answer) = 0;
};

class LinkTitles {
 public:
  virtual ~LinkTitles() = default;
  // Page titles of the links that have one.
  virtual boost::asio::awaitable<std::map<std::string, std::string>> titles(std::vector<std::string> links) = 0;
};

}  // namespace tavrel::app
