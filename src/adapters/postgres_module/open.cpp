#include "adapters/postgres_module/open.hpp"

#include <dlfcn.h>

#include <mutex>
#include <system_error>
#include <utility>

#include "adapters/postgres/entry.hpp"

// Linked only into programs that hold the store themselves; elsewhere it stays null and the module is opened.
#pragma weak tavrel_postgres_connect

namespace tavrel::adapters::postgres_module {

namespace {

using Connect = decltype(&tavrel_postgres_connect);

// Opens the module once (it stays for the life of the process) and finds its entry.
Result<Connect> entry() {
  static std::mutex mu;
  static Connect found = nullptr;
  std::lock_guard lock(mu);
  if (found) return found;
  if (&tavrel_postgres_connect != nullptr) return found = &tavrel_postgres_connect;
  const std::filesystem::path path = module_path();
  // RTLD_NOW: a module that does not fit this binary fails here, at start-up, not at its first call.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = ::dlerror();
    return fail(Error::unavailable("PostgreSQL 저장소 모듈 " + path.string() + " 을 열 수 없다: " +
                                   (why ? why : "까닭을 모른다")));
  }
  auto* symbol = ::dlsym(module, "tavrel_postgres_connect");
  if (!symbol) {
    return fail(Error::unavailable("PostgreSQL 저장소 모듈 " + path.string() + " 에 진입점이 없다"));
  }
  return found = reinterpret_cast<Connect>(symbol);
}

}  // namespace

std::filesystem::path module_path() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::path(".") : self.parent_path()) / kFile;
}

boost::asio::awaitable<Result<app::Stores>> connect(std::string url, std::optional<std::string> owner,
                                                    std::shared_ptr<async::AsyncClock> clock,
                                                    std::shared_ptr<const app::onboarding::ChannelList> channels) {
  auto connect_store = entry();
  if (!connect_store) co_return fail(std::move(connect_store).error());
  co_return co_await (*connect_store)(std::move(url), std::move(owner), std::move(clock), std::move(channels));
}

}  // namespace tavrel::adapters::postgres_module
