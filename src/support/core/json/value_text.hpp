#pragma once
// The value form's compact text written straight from a record: byte for byte what
// json::write(json::to_value(v)) gives (keys in byte order, 32-bit floats widened to 64 bits, the same
// escapes and number forms), without building the value. For answers whose value form would only be written.
#include <string>

#include "support/core/json/record.hpp"

namespace tavrel::json {

namespace detail {
void write_value_text(std::string& out, const TypeOps& ops, const void* in);
}  // namespace detail

template <class T>
std::string to_value_text(const T& v) {
  std::string out;
  detail::write_value_text(out, ops<T>(), &v);
  return out;
}

template <class T>
void append_value_text(std::string& out, const T& v) {
  detail::write_value_text(out, ops<T>(), &v);
}

}  // namespace tavrel::json
