#pragma once
// Errors as values: every fallible operation returns Result<T>.
#include <expected>
#include <string>
#include <utility>

namespace tavrel {

// The closed list of failure kinds. The HTTP layer maps each to one status in one place.
enum class ErrorKind {
  invalid,       // bad input (400)
  unauthorized,  // missing or refused credentials (401)
  forbidden,     // role or owner refused (403)
  not_found,     // the object is gone (404)
  conflict,      // revision conflict (409)
  too_large,     // body or file too large (413)
  too_many,      // queue full, rate limited (429)
  upstream,      // an outside fetch or program failed (502)
  unavailable,   // feature switched off or not configured (503)
  timeout,       // a time limit expired (504 where it reaches HTTP)
  internal,      // anything else: store failure, broken invariant (500)
};

struct Error {
  ErrorKind kind = ErrorKind::internal;
  std::string text;    // what a user or caller sees (Korean where a text is specified)
  std::string detail;  // extra context for the log only; never sent to clients

  static Error invalid(std::string t) { return {ErrorKind::invalid, std::move(t), {}}; }
  static Error unauthorized(std::string t) { return {ErrorKind::unauthorized, std::move(t), {}}; }
  static Error forbidden(std::string t) { return {ErrorKind::forbidden, std::move(t), {}}; }
  static Error not_found(std::string t) { return {ErrorKind::not_found, std::move(t), {}}; }
  static Error conflict(std::string t) { return {ErrorKind::conflict, std::move(t), {}}; }
  static Error too_large(std::string t) { return {ErrorKind::too_large, std::move(t), {}}; }
  static Error too_many(std::string t) { return {ErrorKind::too_many, std::move(t), {}}; }
  static Error upstream(std::string t) { return {ErrorKind::upstream, std::move(t), {}}; }
  static Error unavailable(std::string t) { return {ErrorKind::unavailable, std::move(t), {}}; }
  static Error timeout(std::string t) { return {ErrorKind::timeout, std::move(t), {}}; }
  static Error internal(std::string t, std::string d = {}) {
    return {ErrorKind::internal, std::move(t), std::move(d)};
  }
};

template <class T>
using Result = std::expected<T, Error>;

// Success value for Result<void>.
inline Result<void> ok() { return {}; }

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Returns the error of a failed Result from the enclosing function:  TRY(r);
#define TAVREL_TRY(expr)                                                  \
  do {                                                                    \
    auto&& tavrel_try_r_ = (expr);                                        \
    if (!tavrel_try_r_) return ::std::unexpected(std::move(tavrel_try_r_).error()); \
  } while (0)

// The same inside a coroutine.
#define TAVREL_CO_TRY(expr)                                                  \
  do {                                                                       \
    auto&& tavrel_try_r_ = (expr);                                           \
    if (!tavrel_try_r_) co_return ::std::unexpected(std::move(tavrel_try_r_).error()); \
  } while (0)

}  // namespace tavrel
