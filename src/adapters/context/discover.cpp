#include "adapters/context/discover.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "adapters/context/file_view.hpp"
#include "adapters/context/head.hpp"
#include "adapters/context/path_guard.hpp"

namespace tavrel::adapters::context {
namespace {

namespace fs = std::filesystem;
using fs_context::path_text;

constexpr std::string_view kProjectNote = " — 이 폴더에서 클로드가 돈다";
constexpr std::string_view kUserNote = " — 어느 폴더에서 돌든 함께 실린다";

// What the report reads of an entry's file: its size (links followed) and, only where the file view would show
// the file, its head, read from the descriptor the view's own rule opened.
fs_context::FileHead listed_head(const fs::path& path, const std::vector<fs::path>& roots) {
  auto shown = open_shown(path.native(), roots);
  if (!shown) return {fs_context::size_of(path), std::nullopt};
  return fs_context::read_file_head(shown->fd.get());
}

// Agents and commands: entries named "*.md" (exactly lower case), whatever they are, but a credential file.
void add_markdown(std::vector<Item>& items, const fs::path& folder, Kind kind, const std::vector<fs::path>& roots) {
  for (const auto& entry : fs_context::list_folder(folder, kMaxListed)) {
    if (entry.extension() == ".md" && !leads_to_credential(entry))
      items.push_back(file_item(entry, kind, When::on_demand, roots));
  }
}

}  // namespace

Item file_item(const fs::path& path, Kind kind, When when, const std::vector<fs::path>& roots) {
  fs::path name = path.filename();
  std::string title = path_text(name.empty() ? path : name);
  auto file = listed_head(path, roots);
  Item item = Item::file(kind, when, std::move(title), path_text(path), file.size);
  if (!file.size || !file.head) return item;
  auto matter = fs_context::front_matter(*file.head);
  item.subtitle = matter.description ? std::move(matter.description) : fs_context::first_line(*file.head);
  return item;
}

std::optional<Item> skill_item(const fs::path& folder, const std::vector<fs::path>& roots) {
  fs::path skill = folder / "SKILL.md";
  if (leads_to_credential(skill)) return std::nullopt;
  auto file = listed_head(skill, roots);
  if (!file.size) return std::nullopt;
  auto size = file.size;
  std::string head = std::move(file.head).value_or("");
  auto matter = fs_context::front_matter(head);
  std::string title = matter.name ? std::move(*matter.name) : path_text(folder.filename());
  Item item = Item::file(Kind::skill, When::on_demand, std::move(title), path_text(skill), size);
  auto subtitle = matter.description ? std::move(matter.description) : fs_context::first_line(head);
  if (subtitle) item.subtitle = fs_context::cut_chars(*subtitle, fs_context::kDescriptionChars);
  return item;
}

Group discover(const fs::path& home, std::string key, std::string title, const fs::path& folder, Scope scope,
               const std::vector<fs::path>& roots) {
  const bool project = scope == Scope::project;
  const fs::path dot = project ? folder / ".claude" : folder;
  std::vector<Item> items;
  auto add = [&](const fs::path& path, Kind kind) { items.push_back(file_item(path, kind, When::always, roots)); };

  if (project) {
    add(folder / "CLAUDE.md", Kind::rules);
    add(folder / "CLAUDE.local.md", Kind::rules);
    add(folder / "AGENTS.md", Kind::rules);
  } else {
    add(dot / "CLAUDE.md", Kind::rules);
  }
  add(dot / "settings.json", Kind::settings);
  if (project) add(dot / "settings.local.json", Kind::settings);
  add(project ? folder / ".mcp.json" : home / ".claude.json", Kind::mcp);

  for (const auto& entry : fs_context::list_entries(dot / "skills", kMaxListed)) {
    std::error_code ec;
    if (!entry.is_directory(ec)) continue;
    if (auto item = skill_item(entry.path(), roots)) items.push_back(std::move(*item));
  }
  add_markdown(items, dot / "agents", Kind::agent, roots);
  add_markdown(items, dot / "commands", Kind::command, roots);

  std::string note = path_text(folder);
  note += project ? kProjectNote : kUserNote;
  return Group::make(std::move(key), std::move(title), std::move(note), std::move(items));
}

}  // namespace tavrel::adapters::context
