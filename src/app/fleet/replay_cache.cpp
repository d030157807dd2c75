#include "app/fleet/replay_cache.hpp"

namespace tavrel::app::fleet {
namespace {

constexpr std::size_t kElementBytes = 16;

}  // namespace

std::size_t value_bytes(const json::Value& v) {
  std::size_t n = kElementBytes;
  if (const std::string* s = v.if_string()) {
    n += s->size();
  } else if (const json::Array* a = v.if_array()) {
    for (const auto& e : *a) n += value_bytes(e);
  } else if (const json::Object* o = v.if_object()) {
    for (const auto& [key, e] : *o) n += key.size() + value_bytes(e);
  }
  return n;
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
  const std::size_t bytes = key.size() + value_bytes(record.body);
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
