#include "app/ports/attachment_store.hpp"

#include <algorithm>

namespace tavrel::app {

AttachmentStore::Op<std::optional<domain::Attachment>> AttachmentStore::get(std::string id) {
  std::vector<std::string> ids;
  ids.push_back(std::move(id));
  auto found = co_await get_many(std::move(ids));
  if (!found) co_return fail(std::move(found).error());
  if (found->empty()) co_return std::optional<domain::Attachment>{};
  co_return std::optional<domain::Attachment>{std::move(found->front())};
}

std::vector<std::string> AttachmentStore::distinct_ids(std::vector<std::string> ids) {
  std::vector<std::string> unique;
  for (auto& id : ids) {
    if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(std::move(id));
  }
  return unique;
}

}  // namespace tavrel::app
