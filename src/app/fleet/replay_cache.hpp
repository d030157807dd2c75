#pragma once
// The request replay cache: the record of each call given a request id, kept after the call so that a repeat gets
// the stored reply. A running record stays until its call finishes or gives up; a finished one for a day, within
// a bound of records and of bytes, the oldest finished ones going first when a new one would pass either.
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "support/core/json/json.hpp"

namespace tavrel::app::fleet {

// The record of a call with a request id: running until done, then the reply's status and body (the reply object
// for 200, else the error text).
struct CallRecord {
  bool done = false;
  std::uint16_t status = 0;
  std::int64_t at_ms = 0;
  json::Value body;
};

// What a value takes in memory as it is held: the value itself, every element of its lists as far as their room
// reaches (what a list has room for counts, used or not), every member's tree node and key, and every text too long
// to be kept inside its string, each heap block with the allocator's own cost.
std::size_t value_bytes(const json::Value& v);

class ReplayCache {
 public:
  static constexpr std::size_t kMaxRecords = 4096;
  static constexpr std::size_t kMaxBytes = 64 * 1024 * 1024;

  explicit ReplayCache(std::size_t max_records = kMaxRecords, std::size_t max_bytes = kMaxBytes)
      : max_records_(max_records), max_bytes_(max_bytes) {}

  // What a finished record under `key` counts against the byte bound: its reply (value_bytes), its key and its
  // entry in the cache's tables.
  static std::size_t record_bytes(const std::string& key, const json::Value& body);

  const CallRecord* find(const std::string& key) const;
  bool contains(const std::string& key) const { return find(key) != nullptr; }
  // A running record enters; a finished one replaces the key's record and pushes the oldest finished records out
  // until the bounds hold. A finished record that alone is over the byte bound is not kept (its repeat runs anew).
  void put(const std::string& key, CallRecord record);
  void drop(const std::string& key);
  // Drops the finished records older than `keep_ms` at `now_ms`.
  void sweep(std::int64_t now_ms, std::int64_t keep_ms);

  std::size_t size() const { return entries_.size(); }
  std::size_t done_count() const { return done_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    CallRecord record;
    std::size_t bytes = 0;                      // counted while done
    std::list<std::string>::iterator in_order;  // its place in done_, while done
  };
  void erase(std::unordered_map<std::string, Entry>::iterator it);

  std::size_t max_records_;
  std::size_t max_bytes_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> done_;  // keys of the finished records, oldest first
  std::size_t bytes_ = 0;
};

}  // namespace tavrel::app::fleet
