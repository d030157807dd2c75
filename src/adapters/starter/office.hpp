#pragma once
// The office profile of the onboarding as a file of the data folder.
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "support/core/result.hpp"

namespace tavrel::adapters::starter {

// Writes `text` whole as `file` (a temporary file renamed over it). A failure is logged as a WARN with the path
// and is the error with the operating system's reason and without the path.
Result<void> write_office(const std::filesystem::path& file, const std::string& text);

// write_office on the blocking pool, to its end: a caller cancelled while the file is written resumes only once
// it is whole, so a lock the caller holds across the write is let go after it.
boost::asio::awaitable<Result<void>> save_office(std::filesystem::path file, std::string text);

}  // namespace tavrel::adapters::starter
