#pragma once
// What a client's browser surface should do or answer, relayed by the hub.
// Tagged unions: Surface and SurfaceQuery by "kind", BrowserCommand by "action", BrowserAct by "op".
// A reply to a question is any JSON value.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "support/core/json/json.hpp"

namespace tavrel::domain {

// The element an action aims at: by selector, by text or by coordinates.
struct Target {
  std::optional<std::string> selector;
  std::optional<std::string> text;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  bool operator==(const Target&) const = default;
};

enum class BrowserAsk { status, text, shot };

namespace browser_command {
struct Open {
  std::string url;
  bool operator==(const Open&) const = default;
};
struct Back {
  bool operator==(const Back&) const = default;
};
struct Forward {
  bool operator==(const Forward&) const = default;
};
struct Reload {
  bool operator==(const Reload&) const = default;
};
struct Close {
  bool operator==(const Close&) const = default;
};
}  // namespace browser_command

using BrowserCommand = std::variant<browser_command::Open, browser_command::Back, browser_command::Forward,
                                    browser_command::Reload, browser_command::Close>;

namespace browser_act {
struct Click {
  Target target;
  bool operator==(const Click&) const = default;
};
struct Hover {
  Target target;
  bool operator==(const Hover&) const = default;
};
struct Type {
  Target target;
  std::string value;
  bool append = false;
  bool submit = false;
  bool operator==(const Type&) const = default;
};
struct Key {
  std::string key;
  bool operator==(const Key&) const = default;
};
struct Scroll {
  Target target;
  std::optional<std::int32_t> dy;
  std::optional<std::string> to;
  bool operator==(const Scroll&) const = default;
};
struct Select {
  std::string selector;
  std::string value;
  bool operator==(const Select&) const = default;
};
struct Wait {
  std::optional<std::string> selector;
  std::optional<std::string> text;
  bool gone = false;
  std::optional<std::uint32_t> ms;  // how long the wait may last
  bool operator==(const Wait&) const = default;
};
struct Query {
  std::string selector;
  std::optional<std::uint32_t> limit;
  bool operator==(const Query&) const = default;
};
struct Elements {
  std::optional<std::uint32_t> limit;
  bool operator==(const Elements&) const = default;
};
struct Eval {
  std::string js;
  bool operator==(const Eval&) const = default;
};
struct Tabs {
  bool operator==(const Tabs&) const = default;
};
struct TabNew {
  std::optional<std::string> url;
  bool operator==(const TabNew&) const = default;
};
struct TabSwitch {
  std::uint32_t index = 0;
  bool operator==(const TabSwitch&) const = default;
};
struct TabClose {
  std::optional<std::uint32_t> index;
  bool operator==(const TabClose&) const = default;
};
}  // namespace browser_act

using BrowserAct =
    std::variant<browser_act::Click, browser_act::Hover, browser_act::Type, browser_act::Key, browser_act::Scroll,
                 browser_act::Select, browser_act::Wait, browser_act::Query, browser_act::Elements,
                 browser_act::Eval, browser_act::Tabs, browser_act::TabNew, browser_act::TabSwitch,
                 browser_act::TabClose>;

// A command for the browser surface. Its one kind, "browser", holds a BrowserCommand whose keys share
// the surface's object.
using Surface = std::variant<BrowserCommand>;

namespace surface_query {
struct Browser {
  BrowserAsk ask = BrowserAsk::status;
  bool operator==(const Browser&) const = default;
};
struct BrowserAct {
  ::tavrel::domain::BrowserAct act;
  bool operator==(const BrowserAct&) const = default;
};
}  // namespace surface_query

// A question for the browser surface.
using SurfaceQuery = std::variant<surface_query::Browser, surface_query::BrowserAct>;

// A device's answer to a question: any JSON value, handed on unchanged without being looked into.
using SurfaceReply = json::Value;

}  // namespace tavrel::domain
