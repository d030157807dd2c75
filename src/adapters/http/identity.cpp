#include "adapters/http/identity.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "support/core/json/record.hpp"
#include "support/core/log.hpp"

namespace tavrel::adapters::token_guard::file_form {

struct PairingRecord {
  std::string tenant;
  std::optional<std::int64_t> disconnected_at;
  std::vector<std::string> revoked_ids;
};

struct IdentityRecord {
  std::string issuer_ed25519_key;
  std::string issuer_mldsa65_key;
  std::optional<PairingRecord> pairing;
  std::optional<std::string> office;
  std::optional<std::int64_t> office_code;
};

}  // namespace tavrel::adapters::token_guard::file_form

template <>
struct tavrel::json::Describe<tavrel::adapters::token_guard::file_form::PairingRecord> {
  using T = tavrel::adapters::token_guard::file_form::PairingRecord;
  static constexpr std::string_view name = "Pairing";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      json::field("tenant", &T::tenant),
      json::field("disconnected_at", &T::disconnected_at),
      json::field("revoked_ids", &T::revoked_ids, json::with_default),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::token_guard::file_form::PairingRecord)
TAVREL_JSON_DEFINE(tavrel::adapters::token_guard::file_form::PairingRecord)

template <>
struct tavrel::json::Describe<tavrel::adapters::token_guard::file_form::IdentityRecord> {
  using T = tavrel::adapters::token_guard::file_form::IdentityRecord;
  static constexpr std::string_view name = "HubIdentity";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      json::field("issuer_ed25519_key", &T::issuer_ed25519_key),
      json::field("issuer_mldsa65_key", &T::issuer_mldsa65_key),
      json::field("pairing", &T::pairing),
      json::field("office", &T::office),
      json::field("office_code", &T::office_code),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::token_guard::file_form::IdentityRecord)
TAVREL_JSON_DEFINE(tavrel::adapters::token_guard::file_form::IdentityRecord)

namespace tavrel::adapters::token_guard {
namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::http::identity";

// The record readers also take the array form; the file must be an object.
bool starts_an_object(std::string_view text) {
  auto at = text.find_first_not_of(" \t\r\n");
  return at != std::string_view::npos && text[at] == '{';
}

enum class Read { absent, failed, ok };

Read read_text(const std::filesystem::path& path, std::string& out, std::string& why) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return Read::absent;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = "읽을 수 없음";
    return Read::failed;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    why = "읽을 수 없음";
    return Read::failed;
  }
  out = buf.str();
  return Read::ok;
}

}  // namespace

Result<HubIdentity> parse_hub_identity(std::string_view text) {
  if (!starts_an_object(text)) return fail(Error::invalid("JSON 객체가 아님"));
  auto read = json::from_json_text<file_form::IdentityRecord>(text);
  if (!read) return fail(json::as_error(read.error()));
  HubIdentity out;
  auto ed = crypto::base64url_decode(read->issuer_ed25519_key);
  auto ed_key = ed ? crypto::Ed25519PublicKey::decode(*ed) : std::nullopt;
  if (!ed_key) return fail(Error::invalid("issuer_ed25519_key 는 32바이트 base64url 이어야 함"));
  auto ml = crypto::base64url_decode(read->issuer_mldsa65_key);
  auto ml_key = ml ? crypto::MlDsa65PublicKey::decode(*ml) : std::nullopt;
  if (!ml_key) return fail(Error::invalid("issuer_mldsa65_key 는 1952바이트 base64url 이어야 함"));
  out.keys = IssuerKeys{std::move(*ed_key), std::move(*ml_key)};
  if (read->pairing) {
    out.pairing = Pairing{std::move(read->pairing->tenant), read->pairing->disconnected_at,
                          std::move(read->pairing->revoked_ids)};
  }
  out.office = std::move(read->office);
  out.office_code = read->office_code;
  return out;
}

HubIdentityFile::HubIdentityFile(std::filesystem::path path, std::chrono::milliseconds recheck)
    : path_(std::move(path)), recheck_(recheck) {}

HubIdentityFile::Stamp HubIdentityFile::stamp_of(const std::filesystem::path& path) {
  Stamp s;
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return s;
  s.exists = true;
  s.time = std::filesystem::last_write_time(path, ec);
  s.size = std::filesystem::file_size(path, ec);
  return s;
}

Result<std::shared_ptr<HubIdentityFile>> HubIdentityFile::open(std::filesystem::path path,
                                                               std::chrono::milliseconds recheck) {
  std::shared_ptr<HubIdentityFile> file(new HubIdentityFile(std::move(path), recheck));
  file->stamp_ = stamp_of(file->path_);
  file->checked_at_ = std::chrono::steady_clock::now();
  std::string text;
  std::string why;
  switch (read_text(file->path_, text, why)) {
    case Read::absent: return file;
    case Read::failed: return fail(Error::invalid(file->path_.string() + ": " + why));
    case Read::ok: break;
  }
  auto identity = parse_hub_identity(text);
  if (!identity) return fail(Error::invalid(file->path_.string() + ": " + identity.error().text));
  file->current_ = std::make_shared<const HubIdentity>(std::move(*identity));
  return file;
}

std::shared_ptr<const HubIdentity> HubIdentityFile::current() const {
  {
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    if (refreshing_ || now - checked_at_ < recheck_) return current_;
    refreshing_ = true;
    checked_at_ = now;
  }
  refresh();
  std::lock_guard lock(mutex_);
  refreshing_ = false;
  return current_;
}

void HubIdentityFile::refresh() const {
  Stamp now = stamp_of(path_);
  {
    std::lock_guard lock(mutex_);
    if (now == stamp_) return;
  }
  std::string text;
  std::string why;
  std::shared_ptr<const HubIdentity> next;
  bool keep = false;
  switch (read_text(path_, text, why)) {
    case Read::absent:
      log::warn(kTarget, "허브 신원 파일이 없어져 서명 토큰을 받지 않음", {{"path", path_.string()}});
      break;
    case Read::failed: keep = true; break;
    case Read::ok:
      if (auto identity = parse_hub_identity(text)) {
        next = std::make_shared<const HubIdentity>(std::move(*identity));
        log::info(kTarget, "허브 신원 파일을 다시 읽음", {{"path", path_.string()}});
      } else {
        why = identity.error().text;
        keep = true;
      }
      break;
  }
  if (keep) {
    log::error(kTarget, "허브 신원 파일이 잘못되어 이전 것을 그대로 씀", {{"path", path_.string()}, {"why", why}});
  }
  std::lock_guard lock(mutex_);
  stamp_ = now;
  if (!keep) current_ = std::move(next);
}

}  // namespace tavrel::adapters::token_guard
