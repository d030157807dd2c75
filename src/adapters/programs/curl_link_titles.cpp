#include "adapters/programs/curl_link_titles.hpp"

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "domain/links/link.hpp"
#include "support/async/process/process.hpp"
#include "support/async/spawned.hpp"
#include "support/core/crypto.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters {

namespace asio = boost::asio;

namespace {
constexpr std::string_view log_target = "tavrel_server::adapters::curl_link_titles";

std::size_t random_seed() {
  std::size_t seed = 0;
  crypto::fill_random(&seed, sizeof seed);
  return seed;
}
}  // namespace

namespace curl_link_titles {

std::vector<std::string> curl_args(std::uint64_t time_limit_s, std::string_view url) {
  return {"--silent",
          "--location",
          "--max-redirs",
          std::to_string(max_redirects),
          "--max-time",
          std::to_string(time_limit_s),
          "--max-filesize",
          std::to_string(max_body),
          "--user-agent",
          "Mozilla/5.0 (compatible; tavrel/0.1; +link-title)",
          "--header",
          "Accept: text/html,application/json,*/*;q=0.5",
          "--",
          std::string(url)};
}

asio::awaitable<std::optional<std::string>> fetch_body(std::uint64_t time_limit_s, std::string url) {
  async::Command cmd;
  cmd.program = "curl";
  cmd.args = curl_args(time_limit_s, url);
  async::RunOptions options;  // no input; curl's own limit bounds the wait
  options.stdout_limit = max_body;
  options.stderr_limit = 0;
  auto done = co_await async::run(std::move(cmd), std::move(options));
  if (!done || !done->status.success()) co_return std::nullopt;
  co_return text::to_valid_utf8(done->out);
}

asio::awaitable<std::optional<std::string>> title_of(BodyFetcher fetch, std::string link) {
  if (auto oembed = domain::link::oembed_url(link)) {
    if (auto body = co_await fetch(*oembed)) {
      if (auto title = domain::link::oembed_title(*body)) co_return title;
    }
  }
  auto page = co_await fetch(link);
  if (!page) co_return std::nullopt;
  co_return domain::link::html_title(*page);
}

}  // namespace curl_link_titles

std::size_t CurlLinkTitles::SeededHash::operator()(const std::string& s) const {
  return std::_Hash_bytes(s.data(), s.size(), seed);
}

CurlLinkTitles::CurlLinkTitles(std::uint64_t time_limit_s, curl_link_titles::BodyFetcher fetch)
    : time_limit_s_(time_limit_s),
      fetch_(fetch ? std::move(fetch)
                   : curl_link_titles::BodyFetcher([time_limit_s](std::string url) {
                       return curl_link_titles::fetch_body(time_limit_s, std::move(url));
                     })),
      cache_(16, SeededHash{random_seed()}) {}

std::size_t CurlLinkTitles::cached() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

asio::awaitable<std::map<std::string, std::string>> CurlLinkTitles::titles(std::vector<std::string> links) {
  std::map<std::string, std::string> result;
  std::vector<std::string> misses;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < links.size() && i < curl_link_titles::max_links; ++i) {
      auto hit = cache_.find(links[i]);
      if (hit != cache_.end()) {
        result[links[i]] = hit->second;
      } else {
        misses.push_back(links[i]);
      }
    }
  }
  if (misses.empty()) co_return result;

  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(async::spawn_deferred(ex, curl_link_titles::title_of(fetch_, std::string())));
  std::vector<Op> ops;
  for (const auto& link : misses) ops.push_back(async::spawn_deferred(ex, curl_link_titles::title_of(fetch_, link)));
  auto [order, errors, titles] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                     .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;

  std::lock_guard lock(mu_);
  if (cache_.size() > curl_link_titles::cache_limit) cache_.clear();
  for (std::size_t i = 0; i < misses.size(); ++i) {
    if (errors[i] || !titles[i]) {
      log::debug(log_target, "링크 제목을 못 얻었다", {{"url", misses[i]}});
      continue;
    }
    log::debug(log_target, "링크 제목", {{"url", misses[i]}, {"title", *titles[i]}});
    cache_[misses[i]] = *titles[i];
    result[misses[i]] = *titles[i];
  }
  co_return result;
}

}  // namespace tavrel::adapters
