#include "adapters/http/guard/held_credentials.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "adapters/http/signed_tokens.hpp"
#include "support/log_capture.hpp"
#include "adapters/http/identity_test_support.hpp"

namespace tavrel::adapters::token_guard {
namespace {

using testing::SwappableIdentity;
using testing::vectors_now;

// The vectors' issuer (or the other one) paired with tenant "acme", with `revoked` and, when asked, disconnected.
std::shared_ptr<const HubIdentity> identity(std::vector<std::string> revoked = {}, bool other_issuer = false,
                                            bool disconnected = false) {
  json::Array ids;
  for (auto& id : revoked) ids.emplace_back(id);
  json::Value pairing = json::Value::object({{"tenant", "acme"}, {"revoked_ids", json::Value(std::move(ids))}});
  if (disconnected) pairing["disconnected_at"] = 1;
  auto parsed = parse_hub_identity(testing::identity_text(json::write(pairing), {}, other_issuer ? "other_issuer" : "issuer"));
  EXPECT_TRUE(parsed.has_value());
  return std::make_shared<const HubIdentity>(std::move(*parsed));
}

SignedCredential device() {
  const std::string token = testing::vector_token("device");
  return {CredentialKind::device, token, vectors_now(), "phone", nullptr};
}
SignedCredential console_user() {
  return {CredentialKind::console_user, testing::vector_token("console"), vectors_now(), "user", nullptr};
}

// The ids revoked_ids names them by: the device's and the console user's.
std::vector<std::string> their_ids() {
  const auto in_force = identity();
  const auto payload = check_device_token(*in_force, testing::vector_token("device"), vectors_now());
  const auto user = check_console_user(*in_force, testing::vector_token("console"), vectors_now());
  EXPECT_TRUE(payload && user);
  return {payload->hub.value_or(payload->jti), user->id};
}

TEST(HeldCredentials, WhatATakenBackCredentialOpenedEndsAtTheNextLookAndNothingElseDoes) {
  const auto first = identity();
  const auto device_payload = check_device_token(*first, testing::vector_token("device"), vectors_now());
  const auto user = check_console_user(*first, testing::vector_token("console"), vectors_now());
  ASSERT_TRUE(device_payload.has_value());
  ASSERT_TRUE(user.has_value());
  const std::string device_id = device_payload->hub.value_or(device_payload->jti);
  struct Case {
    const char* what;
    SignedCredential credential;
    std::shared_ptr<const HubIdentity> next;  // the identity put in force
    bool ended;
  };
  const std::vector<Case> cases = {
      {"a device whose id is revoked", device(), identity({device_id}), true},
      {"a device whose token id is revoked", device(), identity({device_payload->jti}), true},
      {"a console user who is removed", console_user(), identity({user->id}), true},
      {"a console user of a disconnected hub", console_user(), identity({}, false, true), true},
      {"a device under another issuer's keys", device(), identity({}, true), true},
      {"a device when the identity is gone", device(), nullptr, true},
      {"a device when someone else is revoked", device(), identity({"someone-else"}), false},
      {"a device of a disconnected hub (which devices do not heed)", device(), identity({}, false, true), false},
      {"a console user when a device is revoked", console_user(), identity({device_id}), false},
  };
  for (const auto& c : cases) {
    auto source = std::make_shared<SwappableIdentity>(first);
    auto held = std::make_shared<HeldCredentials>(source);
    auto owner = std::make_shared<int>(0);
    int ends = 0;
    held->watch(c.credential, "stream", owner, [&] { ++ends; });
    held->recheck();
    EXPECT_EQ(ends, 0) << c.what << ": nothing changed yet";
    source->put(c.next);
    held->recheck();
    held->recheck();
    EXPECT_EQ(ends, c.ended ? 1 : 0) << c.what;
  }
}

TEST(HeldCredentials, OnlyATakingBackEndsItNeverTheTokensExpiryNorAnOwnerGone) {
  auto source = std::make_shared<SwappableIdentity>(identity());
  auto held = std::make_shared<HeldCredentials>(source);
  // A console-user token lives 15 minutes; checked at the time it opened the stream, its expiry ends nothing.
  SignedCredential user = console_user();
  int ends = 0;
  auto owner = std::make_shared<int>(0);
  held->watch(user, "stream", owner, [&] { ++ends; });
  source->put(identity({"unrelated"}));
  held->recheck();
  EXPECT_EQ(ends, 0);
  // What has gone leaves the watch without an end.
  auto gone = std::make_shared<int>(0);
  held->watch(device(), "socket", gone, [&] { ++ends; });
  EXPECT_EQ(held->watched(), 2u);
  gone.reset();
  source->put(identity(their_ids()));
  held->recheck();
  EXPECT_EQ(held->watched(), 0u);
  EXPECT_EQ(ends, 1) << "only the stream that is still open";
  // One that is opened after it was taken back ends at once.
  held->watch(user, "stream", owner, [&] { ++ends; });
  EXPECT_EQ(ends, 2);
}

// A socket asks before it acts on what its client sends: a credential taken back no longer holds from the moment
// the identity in force says so, before the watch has looked; the socket then ends itself, logged once.
TEST(HeldCredentials, ARevocableSocketStopsHoldingAsSoonAsTheIdentityChanges) {
  auto source = std::make_shared<SwappableIdentity>(identity());
  auto held = std::make_shared<HeldCredentials>(source);
  auto device_payload = check_device_token(*source->current(), testing::vector_token("device"), vectors_now());
  ASSERT_TRUE(device_payload.has_value());
  Revocable socket = held->revocable(device(), "terminal socket");
  EXPECT_TRUE(socket.holds());
  EXPECT_FALSE(socket.ended->is_closed());
  source->put(identity({device_payload->hub.value_or(device_payload->jti)}));
  testing::LogCapture log;
  EXPECT_FALSE(socket.holds()) << "before the watch has looked";
  EXPECT_TRUE(socket.ended->is_closed());
  held->recheck();
  EXPECT_FALSE(socket.holds());
  EXPECT_EQ(log.count("거둬진 자격으로 열려 있던 것을 닫았다"), 1u);
}

// The watch looks by itself, every `every`, on the executor it was started on.
TEST(HeldCredentials, TheWatchLooksByItself) {
  auto source = std::make_shared<SwappableIdentity>(identity());
  auto held = std::make_shared<HeldCredentials>(source, std::chrono::milliseconds(5));
  boost::asio::io_context io;
  Revocable socket = held->revocable(console_user(), "fleet line");
  held->start(io.get_executor());
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(socket.ended->is_closed());
  source->put(nullptr);
  for (int i = 0; i < 1000 && !socket.ended->is_closed(); ++i) io.run_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(socket.ended->is_closed());
  held->stop();
  io.run_for(std::chrono::milliseconds(20));
}

// The watch's look on its loop only compares identities: what an identity change leaves to check again is
// verified on the blocking pool, each token once, and a credential checked under the identity in force when it
// opens something is not verified again then.
TEST(HeldCredentials, SignaturesAreVerifiedOffTheLoopAndNotAgainAtAnOpen) {
  auto source = std::make_shared<SwappableIdentity>(identity());
  std::mutex mu;
  std::vector<std::thread::id> checked_on;
  HoldsCheck noting = [&](const SignedCredential& credential, const HubIdentity* in_force) {
    {
      std::lock_guard lock(mu);
      checked_on.push_back(std::this_thread::get_id());
    }
    return still_holds(credential, in_force);
  };
  auto held = std::make_shared<HeldCredentials>(source, std::chrono::milliseconds(5), noting);
  auto checks = [&] {
    std::lock_guard lock(mu);
    return checked_on;
  };
  SignedCredential stream = device();
  stream.checked = source->current();  // as its request's check found it
  Revocable one = held->revocable(stream, "event stream");
  Revocable two = held->revocable(stream, "terminal socket");
  EXPECT_TRUE(checks().empty()) << "opened under the identity its request was checked under";

  boost::asio::io_context io;
  std::thread::id loop_thread;
  boost::asio::post(io, [&] { loop_thread = std::this_thread::get_id(); });
  held->start(io.get_executor());
  io.run_for(std::chrono::milliseconds(20));
  source->put(identity(their_ids()));
  for (int i = 0; i < 2000 && !(one.ended->is_closed() && two.ended->is_closed()); ++i) {
    io.run_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(one.ended->is_closed());
  EXPECT_TRUE(two.ended->is_closed());
  const auto seen = checks();
  ASSERT_EQ(seen.size(), 1u) << "one token, verified once for both";
  EXPECT_NE(seen[0], loop_thread);
  held->stop();
  io.run_for(std::chrono::milliseconds(20));
}

// A socket taken over with a credential that is taken back while it still answers its handshake takes its
// Revocable a moment later and ends itself (with its close frame): the watch does not shut its connection down under
// it. One that never takes it is shut down once the watch's period has passed.
TEST(HeldCredentials, ASocketTakenBackInItsHandshakeEndsItselfAndOneThatNeverTakesItIsCut) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  struct Case {
    std::string name;
    std::optional<std::chrono::milliseconds> takes_after;  // none: it never takes its Revocable
    bool cut;                                               // its connection shut down under it
  };
  const std::vector<Case> cases = {
      {"takes it as its handshake ends", std::chrono::milliseconds(40), false},
      {"never takes it", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes "taken" once it took its Revocable, and "late" well after the watch would have cut it.
    struct Socket final : http::UpgradeHandler {
      std::optional<std::chrono::milliseconds> takes_after;
      asio::awaitable<void> take_over(tcp::socket socket, std::string, http::Request request) override {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        if (takes_after) {
          pause.expires_after(*takes_after);
          co_await pause.async_wait(asio::use_awaitable);
          EXPECT_TRUE(take_revocable(request).has_value());
          co_await asio::async_write(socket, asio::buffer(std::string("taken")), asio::use_awaitable);
        }
        pause.expires_after(HeldCredentials::kEvery * 4);
        co_await pause.async_wait(asio::use_awaitable);
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(std::string("late")), ec);
      }
    };
    auto inner = std::make_shared<Socket>();
    inner->takes_after = c.takes_after;
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket served = acceptor.accept();
    Revocable revocable{std::make_shared<async::Channel<bool>>(1), [] { return false; }};
    auto upgrade = watched_upgrade(inner, revocable);
    asio::co_spawn(io, upgrade->take_over(std::move(served), "", http::Request{}), asio::detached);
    revocable.ended->close();  // taken back before the socket took its Revocable
    std::thread run([&] { io.run(); });
    std::string got;
    boost::system::error_code ec;
    std::array<char, 16> buf{};
    for (;;) {
      const std::size_t n = client.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf.data(), n);
    }
    run.join();
    EXPECT_EQ(got, c.cut ? "" : "takenlate");
  }
}

}  // namespace
}  // namespace tavrel::adapters::token_guard
