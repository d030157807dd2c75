#include "adapters/http/layers.hpp"

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "support/core/log.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::http {
namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::http";
constexpr std::string_view kAllowMethods = "GET,POST,PUT,PATCH,DELETE,OPTIONS";
// Browsers do not let the wildcard cover Authorization, so it is named beside it: without it every Bearer
// call from an allowed origin would fail its preflight.
constexpr std::string_view kAllowHeaders = "*, authorization";
constexpr std::string_view kExposeHeaders = "x-last-event-id";
constexpr std::string_view kMaxAge = "3600";
// A refused origin is logged cut to this many characters.
constexpr std::size_t kOriginLogChars = 200;

bool usable_header_value(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A quality value "q=0.5"; none when it does not parse.
std::optional<double> parse_quality(std::string_view params) {
  double q = 1.0;
  while (!params.empty()) {
    auto semi = params.find(';');
    auto param = trim_ows(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    auto value = param.substr(2);
    if (value.empty() || value.size() > 5) return std::nullopt;
    if (value[0] != '0' && value[0] != '1') return std::nullopt;
    double whole = value[0] - '0';
    double frac = 0;
    double scale = 0.1;
    if (value.size() > 1) {
      if (value[1] != '.') return std::nullopt;
      for (std::size_t i = 2; i < value.size(); ++i) {
        if (value[i] < '0' || value[i] > '9') return std::nullopt;
        frac += (value[i] - '0') * scale;
        scale /= 10;
      }
    }
    q = whole + frac;
    if (q > 1.0) return std::nullopt;
  }
  return q;
}

}  // namespace

// ---- CORS ----

CorsPolicy CorsPolicy::from_env() {
  const char* raw = std::getenv("TAVREL_CORS_ORIGINS");
  if (!raw) return parse(std::nullopt);
  return parse(std::string_view(raw));
}

// The refused origins said lately, so that each is said at most once per kCorsRefusalLogMs.
struct CorsPolicy::RefusalLog {
  std::shared_ptr<const Clock> clock;
  std::mutex mutex;
  std::map<std::string, std::int64_t, std::less<>> said_at_ms;

  void note(std::string_view origin) {
    const std::int64_t now = clock->now_ms();
    {
      std::lock_guard lock(mutex);
      if (auto it = said_at_ms.find(origin); it != said_at_ms.end()) {
        if (now - it->second < kCorsRefusalLogMs) return;
        it->second = now;
      } else {
        if (said_at_ms.size() >= kCorsRefusalsKept) {
          std::erase_if(said_at_ms, [&](const auto& e) { return now - e.second >= kCorsRefusalLogMs; });
          if (said_at_ms.size() >= kCorsRefusalsKept) return;
        }
        said_at_ms.emplace(origin, now);
      }
    }
    log::info(kTarget, "허용 목록에 없는 출처라 CORS 헤더 없이 답했다 — 허용하려면 TAVREL_CORS_ORIGINS 에 넣는다",
              {{"origin", text::cut(text::to_valid_utf8(origin), kOriginLogChars)}, {"setting", "TAVREL_CORS_ORIGINS"}});
  }
};

namespace {

class SteadyMs final : public Clock {
 public:
  std::int64_t now_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

CorsPolicy CorsPolicy::parse(std::optional<std::string_view> value, std::shared_ptr<const Clock> clock) {
  if (value && !text::valid_utf8(*value)) value.reset();
  std::string_view list = value ? *value : kBuiltinOrigins;
  CorsPolicy policy;
  policy.refusals_ = std::make_shared<RefusalLog>();
  policy.refusals_->clock = clock ? std::move(clock) : std::make_shared<SteadyMs>();
  if (text::trim(list) == "*") {
    policy.any_ = true;
    return policy;
  }
  for (;;) {
    auto comma = list.find(',');
    auto item = text::trim(list.substr(0, comma));
    if (item == "*") {
      log::warn(kTarget, "TAVREL_CORS_ORIGINS 의 \"*\" 는 다른 출처와 함께 쓸 수 없어 뺐다",
                {{"setting", "TAVREL_CORS_ORIGINS"}});
    } else if (!item.empty() && usable_header_value(item)) {
      policy.origins_.emplace_back(item);
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return policy;
}

std::optional<std::string> CorsPolicy::allowed_origin(const Request& request) const {
  if (any_) return std::string("*");
  auto origin = request.headers.get("origin");
  if (!origin) return std::nullopt;
  for (const auto& o : origins_) {
    if (o == *origin) return o;
  }
  // A page of the hub's own address needs no CORS headers; any other page is refused here, which the owner
  // cannot see from the hub's answers: the log names the setting that allows it.
  auto host = request.headers.get("host");
  if (refusals_ && !(host && is_own_origin(*origin, *host))) refusals_->note(*origin);
  return std::nullopt;
}

bool is_own_origin(std::string_view origin, std::string_view host) {
  host = text::trim(host);
  if (host.empty()) return false;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() == scheme.size() + host.size() && text::iequals_ascii(origin.substr(0, scheme.size()), scheme) &&
        text::iequals_ascii(origin.substr(scheme.size()), host)) {
      return true;
    }
  }
  return false;
}

Response CorsPolicy::preflight(const Request& request) const {
  Response res = empty_answer(200);
  if (auto origin = allowed_origin(request)) res.headers.set("access-control-allow-origin", *origin);
  res.headers.set("access-control-allow-methods", std::string(kAllowMethods));
  res.headers.set("access-control-allow-headers", std::string(kAllowHeaders));
  res.headers.set("access-control-max-age", std::string(kMaxAge));
  if (!any_) res.headers.add("vary", "origin, access-control-request-method, access-control-request-headers");
  return res;
}

void CorsPolicy::decorate(const Request& request, Response& response) const {
  if (auto origin = allowed_origin(request)) {
    response.headers.set("access-control-allow-origin", *origin);
    // A page's script must read where a messages read meets the event stream.
    response.headers.set("access-control-expose-headers", std::string(kExposeHeaders));
  }
  if (!any_) response.headers.add("vary", "origin");
}

// ---- compression ----

std::optional<Coding> negotiate_coding(std::optional<std::string_view> accept_encoding) {
  if (!accept_encoding || !usable_header_value(*accept_encoding)) return std::nullopt;
  std::optional<Coding> best;
  double best_q = 0;
  std::string_view list = *accept_encoding;
  for (;;) {
    auto comma = list.find(',');
    auto item = trim_ows(list.substr(0, comma));
    auto semi = item.find(';');
    auto token = trim_ows(item.substr(0, semi));
    std::optional<Coding> coding;
    if (iequals(token, "gzip")) coding = Coding::gzip;
    if (iequals(token, "zstd")) coding = Coding::zstd;
    if (coding) {
      auto q = parse_quality(semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1));
      if (q && *q > 0 && (*q > best_q || (*q == best_q && *coding == Coding::zstd))) {
        best = coding;
        best_q = *q;
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return best;
}

bool compressible(const Response& response) {
  if (response.headers.has("content-encoding") || response.headers.has("content-range")) return false;
  if (response.upgrade) return false;
  if (auto size = response.body.size(); size && *size < kMinCompressedSize) return false;
  if (auto type = response.headers.get("content-type")) {
    auto starts = [&](std::string_view prefix) { return type->substr(0, prefix.size()) == prefix; };
    if (starts("application/grpc") && !starts("application/grpc-web")) return false;
    if (starts("image/") && !starts("image/svg+xml")) return false;
    if (starts("text/event-stream")) return false;
  }
  return true;
}

void compress_answer(Response& response, std::optional<Coding> coding) {
  if (!coding || !compressible(response)) return;
  if (auto* stream = response.body.stream()) {
    stream->encoder = Encoder::make(*coding);
  } else {
    auto packed = compress(*coding, response.body.bytes());
    if (!packed) return;
    response.body = Body(std::move(*packed));
  }
  response.headers.set("content-encoding", std::string(coding_name(*coding)));
  response.headers.remove("content-length");
  response.headers.remove("accept-ranges");
  response.headers.add("vary", "accept-encoding");
}

}  // namespace tavrel::adapters::http
