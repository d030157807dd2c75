#pragma once
// The screen: a scaled JPEG capture, clicks at a fraction of the desktop, typing and key presses, all done by
// the system's own tools run as children under a time limit. A capture writes into a private folder made for
// the request (mkdtemp, files created exclusively, owner-only) that goes away with the request, however it ends.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "adapters/host/tools.hpp"
#include "support/core/result.hpp"

namespace tavrel::adapters::host {

inline constexpr std::string_view kCaptureTimedOut = "화면을 찍지 못했어요. 다시 해 주세요";
inline constexpr std::string_view kNoRecording =
    "화면 기록 권한이 없어요. 시스템 설정의 개인정보 보호에서 화면 기록에 tavrel-server 를 추가해 주세요";
inline constexpr std::string_view kNoBounds = "화면 크기를 읽지 못했어요. 다시 해 주세요";
inline constexpr std::string_view kNoAccessibility =
    "손쉬운 사용 권한이 없어요. 시스템 설정의 개인정보 보호에서 손쉬운 사용에 tavrel-server 를 추가해 주세요";
inline constexpr std::string_view kTypeFailed = "글을 치지 못했어요. 손쉬운 사용 권한을 확인하고 다시 해 주세요";
inline constexpr std::string_view kUnknownKey = "모르는 키예요";
inline constexpr std::string_view kKeyFailed = "키를 보내지 못했어요. 다시 눌러 주세요";
inline constexpr std::string_view kBoundsCommand =
    R"(osascript -e 'tell application "Finder" to get bounds of window of desktop')";

// The two files of one capture, "tavrel-screen-{pid}-{n}.jpg" and "….s.jpg", inside a private folder of the
// temporary folder. Destroying it removes the folder with everything in it.
class ScreenTempFiles {
 public:
  static Result<ScreenTempFiles> create(std::uint64_t number,
                                        const std::filesystem::path& temp = std::filesystem::temp_directory_path());
  ScreenTempFiles(ScreenTempFiles&& other) noexcept;
  ScreenTempFiles& operator=(ScreenTempFiles&&) = delete;
  ScreenTempFiles(const ScreenTempFiles&) = delete;
  ~ScreenTempFiles();
  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& full() const { return full_; }
  const std::filesystem::path& scaled() const { return scaled_; }

 private:
  ScreenTempFiles() = default;
  std::filesystem::path folder_, full_, scaled_;
};

// The width asked for, bounded to 320..3840; 1280 when none.
std::uint32_t capture_width(std::optional<std::uint32_t> w);

// Captures and scales; the scaled JPEG bytes, empty when a tool failed or wrote nothing, none when the limit
// passed first (the running tool is killed).
boost::asio::awaitable<std::optional<std::string>> capture_jpeg(const HostTools& tools,
                                                                const ScreenTempFiles& files, std::uint32_t width,
                                                                std::int64_t limit_ms);

// `sh -c command` within the limit; none when it could not start or the limit passed.
boost::asio::awaitable<std::optional<async::Output>> run_shell(const HostTools& tools, std::string command,
                                                               std::int64_t limit_ms);

// Width and height from the desktop bounds ("0, 0, 1512, 982"): exactly four numbers, both above 0.
std::optional<std::pair<double, double>> parse_bounds(std::string_view output);
// The point of a click: the fractions bounded to 0..1, times the size, rounded half away from zero.
std::pair<std::int64_t, std::int64_t> click_point(double width, double height, double x, double y);
// "cliclick dc:X,Y" for "double", "cliclick rc:X,Y" for "right", else "cliclick c:X,Y".
std::string click_command(const std::optional<std::string>& kind, std::int64_t px, std::int64_t py);
// The text as typing commands only: one "t:" line per line of the text, carriage returns dropped.
std::string type_commands(std::string_view text);
// Key names of ASCII letters, digits, "+" and "-" only (an empty name passes).
bool key_allowed(std::string_view key);

}  // namespace tavrel::adapters::host
