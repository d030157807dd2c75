#pragma once
// JSON forms of the browser-surface protocol. The tag comes first; the keys of a surface's command
// share the surface's object; the target keys of click, hover, type and scroll stand in the action's
// object and are left out when empty, while every other empty optional key of an action is null.
#include "domain/surface/surface.hpp"
#include "support/core/json/record.hpp"

template <>
struct tavrel::json::Describe<tavrel::domain::Target> {
  using T = tavrel::domain::Target;
  static constexpr std::string_view name = "Target";
  static constexpr auto fields = std::tuple{
      json::field("selector", &T::selector, json::omit_empty),
      json::field("text", &T::text, json::omit_empty),
      json::field("x", &T::x, json::omit_empty),
      json::field("y", &T::y, json::omit_empty),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::Target)

template <>
struct tavrel::json::Describe<tavrel::domain::BrowserAsk> {
  static constexpr std::string_view name = "BrowserAsk";
  static constexpr std::string_view words[] = {"status", "text", "shot"};
};
TAVREL_JSON_DECLARE(tavrel::domain::BrowserAsk)

// ---- BrowserCommand ----

template <>
struct tavrel::json::Describe<tavrel::domain::browser_command::Open> {
  using T = tavrel::domain::browser_command::Open;
  static constexpr auto fields = std::tuple{json::field("url", &T::url)};
};
// Back, Forward, Reload and Close have no fields and need no description.

template <>
struct tavrel::json::Describe<tavrel::domain::BrowserCommand> {
  static constexpr std::string_view name = "BrowserCommand";
  static constexpr std::string_view tag = "action";
  static constexpr auto variants = std::tuple{
      json::variant<tavrel::domain::browser_command::Open>("open", "Open"),
      json::variant<tavrel::domain::browser_command::Back>("back", "Back"),
      json::variant<tavrel::domain::browser_command::Forward>("forward", "Forward"),
      json::variant<tavrel::domain::browser_command::Reload>("reload", "Reload"),
      json::variant<tavrel::domain::browser_command::Close>("close", "Close"),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::BrowserCommand)

// ---- BrowserAct ----

template <>
struct tavrel::json::Describe<tavrel::domain::browser_act::Click> {
  using T = tavrel::domain::browser_act::Click;
  static constexpr auto fields = std::tuple{json::field("target", &T::target, json::flatten)};
};
template <>
struct tavrel::json::Describe<tavrel::domain::browser_act::Hover> {
  using T = tavrel::domain::browser_act::Hover;
  static constexpr auto fields = std::tuple{json::field("target", &T::target, json::flatten)};
};
template <>
struct tavrel::json::Describe<tavrel::domain::browser_act::Type> {
  using T = tavrel::domain::browser_act::Type;
  static constexpr auto fields = std::tuple{
      json::field("target", &T::target, json::flatten),
      json::field("value", &T::value),
      json::field("append", &T::append, json::with_default),
      json::field("submit", &T::submit, json::with_default),
  };
};
template <>
struct tavrel::json::Describe<tavrel::domain::browser_act::Key> {
  using T = tavrel::domain::browser_act::Key;
  static constexpr auto fields = std::tuple{json::field("key", &T::key)};
};
template <>
struct tavrel::json::Describe<tavrel::domain::browser_act::Scroll> {
  using T = tavrel::domain::browser_act::Scroll;
  static constexpr auto fields = std::tuple{
      json::field("target", &T::target, json::flatten),
      json::field("dy", &T::dy),
      json::field("to", &T::to),
  };
};
template <>
struct tavrel::json::Describe<tavrel::domain::browser_act::Select> {
  using T = tavrel::domain::browser_act::Select;
  static constexpr auto fields = std::tuple{json::field("selector", &T::selector), json::field("value", &T::value)};
};
template <>
struct tavrel::json::Describe<tavrel::domain::browser_act::Wait> {
  using T = tavrel::domain::browser_act::Wait;
  static constexpr auto fields = std::tuple{
      json::field("selector", &T::selector),
      json::field("text", &T::text),
      json::field("gone", &T::gone, json::with_default),
      json::field("ms", &T::ms),
  };
};
template <>
struct tavrel::json::Describe<tavrel::domain::browser_act::Query> {
  using T = tavrel::domain::browser_act::Query;
  static constexpr auto fields = std::tuple{json::field("selector", &T::selector), json::field("limit", &T::limit)};
};
template <>
struct tavrel::json::Describe<tavrel::domain::browser_act::Elements> {
  using T = tavrel::domain::browser_act::Elements;
  static constexpr auto fields = std::tuple{json::field("limit", &T::limit)};
};
template <>
struct tavrel::json::Describe<tavrel::domain::browser_act::Eval> {
  using T = tavrel::domain::browser_act::Eval;
  static constexpr auto fields = std::tuple{json::field("js", &T::js)};
};
template <>
struct tavrel::json::Describe<tavrel::domain::browser_act::TabNew> {
  using T = tavrel::domain::browser_act::TabNew;
  static constexpr auto fields = std::tuple{json::field("url", &T::url)};
};
template <>
struct tavrel::json::Describe<tavrel::domain::browser_act::TabSwitch> {
  using T = tavrel::domain::browser_act::TabSwitch;
  static constexpr auto fields = std::tuple{json::field("index", &T::index)};
};
template <>
struct tavrel::json::Describe<tavrel::domain::browser_act::TabClose> {
  using T = tavrel::domain::browser_act::TabClose;
  static constexpr auto fields = std::tuple{json::field("index", &T::index)};
};

template <>
struct tavrel::json::Describe<tavrel::domain::BrowserAct> {
  static constexpr std::string_view name = "BrowserAct";
  static constexpr std::string_view tag = "op";
  static constexpr auto variants = std::tuple{
      json::variant<tavrel::domain::browser_act::Click>("click", "Click"),
      json::variant<tavrel::domain::browser_act::Hover>("hover", "Hover"),
      json::variant<tavrel::domain::browser_act::Type>("type", "Type"),
      json::variant<tavrel::domain::browser_act::Key>("key", "Key"),
      json::variant<tavrel::domain::browser_act::Scroll>("scroll", "Scroll"),
      json::variant<tavrel::domain::browser_act::Select>("select", "Select"),
      json::variant<tavrel::domain::browser_act::Wait>("wait", "Wait"),
      json::variant<tavrel::domain::browser_act::Query>("query", "Query"),
      json::variant<tavrel::domain::browser_act::Elements>("elements", "Elements"),
      json::variant<tavrel::domain::browser_act::Eval>("eval", "Eval"),
      json::variant<tavrel::domain::browser_act::Tabs>("tabs", "Tabs"),
      json::variant<tavrel::domain::browser_act::TabNew>("tab_new", "TabNew"),
      json::variant<tavrel::domain::browser_act::TabSwitch>("tab_switch", "TabSwitch"),
      json::variant<tavrel::domain::browser_act::TabClose>("tab_close", "TabClose"),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::BrowserAct)

// ---- Surface and SurfaceQuery ----

template <>
struct tavrel::json::Describe<tavrel::domain::Surface> {
  static constexpr std::string_view name = "Surface";
  static constexpr std::string_view tag = "kind";
  static constexpr auto variants = std::tuple{json::variant<tavrel::domain::BrowserCommand>("browser", "Browser")};
};
TAVREL_JSON_DECLARE(tavrel::domain::Surface)

template <>
struct tavrel::json::Describe<tavrel::domain::surface_query::Browser> {
  using T = tavrel::domain::surface_query::Browser;
  static constexpr auto fields = std::tuple{json::field("ask", &T::ask)};
};
template <>
struct tavrel::json::Describe<tavrel::domain::surface_query::BrowserAct> {
  using T = tavrel::domain::surface_query::BrowserAct;
  static constexpr auto fields = std::tuple{json::field("act", &T::act)};
};

template <>
struct tavrel::json::Describe<tavrel::domain::SurfaceQuery> {
  static constexpr std::string_view name = "SurfaceQuery";
  static constexpr std::string_view tag = "kind";
  static constexpr auto variants = std::tuple{
      json::variant<tavrel::domain::surface_query::Browser>("browser", "Browser"),
      json::variant<tavrel::domain::surface_query::BrowserAct>("browser_act", "BrowserAct"),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::SurfaceQuery)
