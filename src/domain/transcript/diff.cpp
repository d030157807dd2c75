#include "domain/transcript/diff.hpp"

#include <algorithm>
#include <cstdint>

#include "support/core/text.hpp"

namespace tavrel::domain::diff {

namespace {

struct Op {
  char tag;
  std::string_view line;
};

// The equal prefix and suffix kept, everything between removed and added: linear in the input.
std::vector<Op> prefix_suffix_ops(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  const std::size_t m = a.size(), n = b.size();
  std::size_t p = 0;
  while (p < std::min(m, n) && a[p] == b[p]) ++p;
  std::size_t s = 0;
  while (s < std::min(m - p, n - p) && a[m - 1 - s] == b[n - 1 - s]) ++s;
  std::vector<Op> ops;
  ops.reserve(m + n - p - s);
  for (std::size_t i = 0; i < p; ++i) ops.push_back({' ', a[i]});
  for (std::size_t i = p; i < m - s; ++i) ops.push_back({'-', a[i]});
  for (std::size_t j = p; j < n - s; ++j) ops.push_back({'+', b[j]});
  for (std::size_t i = m - s; i < m; ++i) ops.push_back({' ', a[i]});
  return ops;
}

std::vector<Op> lcs_ops(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  const std::size_t m = a.size(), n = b.size();
  const std::size_t w = n + 1;
  std::vector<std::uint32_t> t((m + 1) * w, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return t[i * w + j]; };
  for (std::size_t i = m; i-- > 0;)
    for (std::size_t j = n; j-- > 0;)
      at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));

  std::vector<Op> ops;
  std::size_t i = 0, j = 0;
  while (i < m && j < n) {
    if (a[i] == b[j]) {
      ops.push_back({' ', a[i]});
      ++i;
      ++j;
    } else if (at(i + 1, j) < at(i, j + 1)) {
      ops.push_back({'+', b[j++]});
    } else {
      ops.push_back({'-', a[i++]});
    }
  }
  for (; i < m; ++i) ops.push_back({'-', a[i]});
  for (; j < n; ++j) ops.push_back({'+', b[j]});
  return ops;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // An empty text, or one that was a single line feed, has no lines: texts that differ only in one
  // trailing line feed then always give the same lines.
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string format_line(char tag, std::string_view line) {
  std::string body;
  body.reserve(line.size());
  for (char c : line) {
    if (c == '\t')
      body += "  ";
    else
      body += c;
  }
  std::string out(1, tag);
  out += text::cut(body, kLineWidth);
  return out;
}

void cap_lines(std::vector<std::string>& lines) {
  if (lines.size() <= kLineCount) return;
  const auto dropped = lines.size() - kLineCount;
  lines.resize(kLineCount);
  lines.push_back("⋯ 그 밖에 " + std::to_string(dropped) + "줄");
}

std::vector<std::string> line_diff(std::string_view old_text, std::string_view new_text) {
  if (old_text == new_text) return {};
  const auto a = split_lines(old_text);
  const auto b = split_lines(new_text);
  // Compare the product by division so that huge inputs cannot overflow it.
  const bool large = !a.empty() && b.size() > kTableLimit / a.size();
  const auto ops = large ? prefix_suffix_ops(a, b) : lcs_ops(a, b);

  // Distance of each operation to the nearest change, capped: shown when within the context.
  const std::size_t far = kContext + 1;
  std::vector<std::size_t> dist(ops.size(), far);
  std::size_t last = far;
  bool any = false;
  for (std::size_t k = 0; k < ops.size(); ++k) {
    if (ops[k].tag != ' ') {
      last = 0;
      any = true;
    } else if (last < far) {
      ++last;
    }
    dist[k] = last;
  }
  if (!any) return {};
  last = far;
  for (std::size_t k = ops.size(); k-- > 0;) {
    if (ops[k].tag != ' ')
      last = 0;
    else if (last < far)
      ++last;
    dist[k] = std::min(dist[k], last);
  }

  std::vector<std::string> out;
  bool in_hidden = false;
  for (std::size_t k = 0; k < ops.size(); ++k) {
    if (dist[k] <= kContext) {
      out.push_back(format_line(ops[k].tag, ops[k].line));
      in_hidden = false;
    } else if (!in_hidden) {
      out.emplace_back("⋯");
      in_hidden = true;
    }
  }
  cap_lines(out);
  return out;
}

std::vector<std::string> added_lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto l : split_lines(text)) out.push_back(format_line('+', l));
  cap_lines(out);
  return out;
}

std::vector<std::string> edits_diff(std::span<const json::Value> edits) {
  auto text_of = [](const json::Value& rec, std::string_view key) -> std::string_view {
    const json::Value* v = rec.find(key);
    return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
  };
  std::vector<std::string> out;
  for (const auto& e : edits) {
    auto lines = line_diff(text_of(e, "old_string"), text_of(e, "new_string"));
    out.insert(out.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
  }
  return out;
}

}  // namespace tavrel::domain::diff
