#pragma once
// What a client's browser surface should do or answer, relayed by the hub.
// Tagged unions: Surface and SurfaceQuery by "kind", BrowserCommand by "action", BrowserAct by "op".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

struct BrowserCommand {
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
  std::variant<Open, Back, Forward, Reload, Close> value;
  bool operator==(const BrowserCommand&) const = default;
};

struct BrowserAct {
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
    std::optional<std::uint32_t> ms;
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
  std::variant<Click, Hover, Type, Key, Scroll, Select, Wait, Query, Elements, Eval, Tabs, TabNew, TabSwitch,
               TabClose>
      value;
  bool operator==(const BrowserAct&) const = default;
};

// A command for the browser surface. Its one kind is "browser"; the command's keys share its object.
struct Surface {
  BrowserCommand command;
  bool operator==(const Surface&) const = default;
};

// A question for the browser surface.
struct SurfaceQuery {
  struct Browser {
    BrowserAsk ask = BrowserAsk::status;
    bool operator==(const Browser&) const = default;
  };
  struct BrowserAct {
    ::tavrel::domain::BrowserAct act;
    bool operator==(const BrowserAct&) const = default;
  };
  std::variant<Browser, BrowserAct> value;
  bool operator==(const SurfaceQuery&) const = default;
};

// The tag texts, in declaration order of the variants.
std::string_view word(BrowserAsk a);
std::string_view tag(const BrowserCommand& c);  // "open", "back" ...
std::string_view tag(const BrowserAct& a);      // "click", "hover" ... "tab_close"
std::string_view tag(const SurfaceQuery& q);    // "browser" or "browser_act"

}  // namespace tavrel::domain
