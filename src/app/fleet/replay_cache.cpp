#include "app/fleet/replay_cache.hpp"

namespace tavrel::app::fleet {
namespace {

// What one heap block costs beyond the bytes asked for (the allocator's head and rounding).
constexpr std::size_t kBlock = 16;
// A tree node beside its entry: its colour and three links.
constexpr std::size_t kTreeNode = 4 * sizeof(void*) + kBlock;
// A list or hash node beside its entry: its links (and, for a hash node, the bucket slot it takes).
constexpr std::size_t kLinkedNode = 3 * sizeof(void*) + kBlock;

// The heap block of a string with room for `capacity` bytes, none while its text is kept inside it.
std::size_t text_heap(std::size_t capacity) {
  static const std::size_t in_place = std::string().capacity();
  return capacity > in_place ? capacity + 1 + kBlock : 0;
}
std::size_t text_heap(const std::string& s) { return text_heap(s.capacity()); }

// What a value holds on the heap beyond its own size.
std::size_t heap_bytes(const json::Value& v) {
  std::size_t n = 0;
  if (const std::string* s = v.if_string()) {
    n += text_heap(*s);
  } else if (const json::Array* a = v.if_array()) {
    if (a->capacity() > 0) n += a->capacity() * sizeof(json::Value) + kBlock;
    for (const auto& e : *a) n += heap_bytes(e);
  } else if (const json::Object* o = v.if_object()) {
    for (const auto& [key, e] : *o) n += sizeof(json::Object::value_type) + kTreeNode + text_heap(key) + heap_bytes(e);
  }
  return n;
}

}  // namespace

std::size_t value_bytes(const json::Value& v) { return sizeof(json::Value) + heap_bytes(v); }

std::size_t ReplayCache::record_bytes(const std::string& key, const json::Value& body) {
  // The hash node holding the key and the entry (whose record holds the reply), and the key again in the order list.
  const std::size_t entry = sizeof(std::pair<const std::string, Entry>) + kLinkedNode + text_heap(key.size());
  const std::size_t in_order = sizeof(std::string) + kLinkedNode + text_heap(key.size());
  return entry + in_order + heap_bytes(body);
}

const CallRecord* ReplayCache::find(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second.record;
}

void ReplayCache::erase(std::unordered_map<std::string, Entry>::iterator it) {
  if (it->second.record.done) {
    bytes_ -= it->second.bytes;
    done_.erase(it->second.in_order);
  }
  entries_.erase(it);
}

void ReplayCache::put(const std::string& key, CallRecord record) {
  if (auto it = entries_.find(key); it != entries_.end()) erase(it);
  if (!record.done) {
    entries_.emplace(key, Entry{std::move(record), 0, {}});
    return;
  }
  const std::size_t bytes = record_bytes(key, record.body);
  if (bytes > max_bytes_ || max_records_ == 0) return;
  while (!done_.empty() && (done_.size() + 1 > max_records_ || bytes_ + bytes > max_bytes_))
    erase(entries_.find(done_.front()));
  done_.push_back(key);
  entries_.emplace(key, Entry{std::move(record), bytes, std::prev(done_.end())});
  bytes_ += bytes;
}

void ReplayCache::drop(const std::string& key) {
  if (auto it = entries_.find(key); it != entries_.end()) erase(it);
}

void ReplayCache::sweep(std::int64_t now_ms, std::int64_t keep_ms) {
  // Finished records are in the order they finished, so the expired ones lead (a clock set back only delays this).
  while (!done_.empty()) {
    auto it = entries_.find(done_.front());
    if (now_ms - it->second.record.at_ms <= keep_ms) break;
    erase(it);
  }
}

}  // namespace tavrel::app::fleet
