#pragma once
// What the benchmarks of routes above the chat service start from: a chat service over a SQLite store and a blob
// folder in a given folder, with the echo engine and the system clock.
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <boost/asio/io_context.hpp>

#include "adapters/blobs/fs_blobs.hpp"
#include "adapters/engines/echo_engine.hpp"
#include "adapters/events/broadcast_bus.hpp"
#include "adapters/sqlite/store.hpp"
#include "app/chat/service.hpp"
#include "support/async/async_clock.hpp"

namespace tavrel::bench {

struct EchoChat {
  std::shared_ptr<async::SystemClock> clock;
  app::Stores stores;
  std::shared_ptr<app::ChatService> chat;
};

inline EchoChat open_echo_chat(const std::filesystem::path& folder, boost::asio::io_context& io) {
  EchoChat out;
  out.clock = std::make_shared<async::SystemClock>();
  auto store = adapters::SqliteStore::open(folder / "chat.db", out.clock);
  if (!store) throw std::runtime_error(store.error().text);
  auto blobs = adapters::FsBlobs::open(folder / "blobs");
  if (!blobs) throw std::runtime_error(blobs.error().text);
  app::ChatServiceDeps deps;
  auto channels = std::make_shared<app::onboarding::ChannelList>();
  out.stores = store->stores(channels);
  deps.stores = out.stores;
  deps.blobs = *blobs;
  deps.bus = std::make_shared<adapters::BroadcastBus>(adapters::BroadcastBus::kRingCapacity,
                                                      adapters::BroadcastBus::kKeep);
  deps.engine = std::make_shared<adapters::EchoEngine>();
  deps.clock = out.clock;
  deps.channels = channels;
  deps.executor = io.get_executor();
  out.chat = app::ChatService::create(std::move(deps));
  return out;
}

}  // namespace tavrel::bench
