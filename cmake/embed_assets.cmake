# Writes OUT, a C++ source that holds the bytes of the onboarding assets (g++ 12 has no #embed):
#   cmake -DSTARTER=<starter.json> -DBROWSE=<browse.json> -DOUT=<file.cpp> -P embed_assets.cmake
function(bytes_of file var)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," hex "${hex}")
  set(${var} "${hex}" PARENT_SCOPE)
endfunction()

bytes_of(${STARTER} starter)
bytes_of(${BROWSE} browse)
file(WRITE ${OUT}.tmp "// Generated from assets/ by cmake/embed_assets.cmake; do not edit.
#include \"domain/starter/starter.hpp\"

namespace tavrel::domain::starter {
namespace {
constexpr char kStarter[] = {${starter} '\\0'};
constexpr char kBrowse[] = {${browse} '\\0'};
}  // namespace

std::string_view builtin_text() { return {kStarter, sizeof kStarter - 1}; }
std::string_view builtin_browse_text() { return {kBrowse, sizeof kBrowse - 1}; }

}  // namespace tavrel::domain::starter
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
