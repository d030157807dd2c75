#pragma once
// The office profile of the onboarding as a file of the data folder.
#include <filesystem>
#include <string>

#include "support/core/result.hpp"

namespace tavrel::adapters::starter {

// Writes `text` whole as `file` (a temporary file renamed over it). A failure is logged as a WARN with the path
// and is the error with the operating system's reason and without the path.
Result<void> write_office(const std::filesystem::path& file, const std::string& text);

}  // namespace tavrel::adapters::starter
