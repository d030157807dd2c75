#pragma once
// The onboarding catalog and the browse list as the data folder gives them: its starter.json and browse.json
// replace the built-in copies whole when they read, and are read afresh on every call.
#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "domain/starter/starter.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::adapters::starter {

// starter.json of the data folder when it validates; otherwise the built-in catalog. A file that cannot be
// read (missing, a folder, not UTF-8) falls back silently; one that fails the check is logged as a WARN.
domain::Starter load(const std::optional<std::filesystem::path>& data_dir);

// browse.json of the data folder when it is JSON whose `categories` is an array (of any length); otherwise,
// silently, the built-in browse list.
json::Value load_browse(const std::optional<std::filesystem::path>& data_dir);

// load and load_browse on the blocking pool.
boost::asio::awaitable<domain::Starter> read_catalog(std::optional<std::filesystem::path> data_dir);
boost::asio::awaitable<json::Value> read_browse(std::optional<std::filesystem::path> data_dir);

}  // namespace tavrel::adapters::starter
