// The terminal socket's loop over a real connection, with a client whose receive buffer is held small so that a
// client that stops reading holds the loop's writes up at once: such a viewer keeps its socket until a write has
// waited the write limit; the hub's stop closes a viewer at once with 1001, and the hub's stop or the session's
// close ends one that takes nothing within a second instead of at the write limit. A viewer that reads along
// always hears the session's close.
#include "adapters/terminal/socket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "app/terminal/fake_pty.hpp"
#include "support/loop_thread.hpp"

namespace tavrel::adapters::terminal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using app::terminal::TermAttach;
using app::terminal::TerminalService;
using SteadyClock = std::chrono::steady_clock;

asio::awaitable<void> serve_one(asio::ip::tcp::acceptor& acceptor, TermAttach attach,
                                std::shared_ptr<TerminalService> service, SocketTimings timings,
                                std::shared_ptr<HubStop> stop, std::optional<token_guard::Revocable> revocable) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  auto ws = std::make_shared<Ws>(std::move(socket));
  co_await ws->async_accept(asio::use_awaitable);
  co_await run_viewer_socket(std::move(ws), std::move(attach), std::move(service), timings, std::move(stop),
                             std::move(revocable));
}

class TerminalSocketLoop : public ::testing::Test {
 protected:
  TerminalSocketLoop() {
    auto launcher = [](app::terminal::TermKind, const std::optional<std::string>& cwd, std::uint16_t cols,
                       std::uint16_t rows) -> std::expected<app::terminal::LaunchPlan, app::terminal::LaunchError> {
      return app::terminal::LaunchPlan{"/bin/sh", {}, cwd.value_or("/"), {}, cols, rows};
    };
    service = TerminalService::create(pty, launcher, [](std::uint32_t, std::shared_ptr<app::terminal::PtyControl>) {},
                                      clock, {});
    id = service->open(app::terminal::TermKind::shell, std::nullopt, 80, 24, std::nullopt)->id;
  }
  ~TerminalSocketLoop() override {
    client.reset();
    loop.stop();
    service->close_all();
    pty->end_all();
  }

  // Attaches a viewer, serves its socket with the write limit and connects the client, which reads the hello.
  void connect(std::chrono::milliseconds write_limit, std::optional<token_guard::Revocable> revocable = {}) {
    auto attach = service->attach(id, std::nullopt, std::nullopt);
    ASSERT_TRUE(attach);
    loop.spawn(serve_one(acceptor, std::move(*attach), service, SocketTimings{250ms, 25s, write_limit}, stop,
                         std::move(revocable)));
    asio::ip::tcp::socket socket(client_io);
    socket.open(asio::ip::tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(4096));
    // A read that never ends fails the test rather than hanging it.
    const timeval wait{20, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    socket.connect(acceptor.local_endpoint());
    client = std::make_unique<websocket::stream<asio::ip::tcp::socket>>(std::move(socket));
    client->handshake("127.0.0.1", "/");
    beast::flat_buffer hello;
    client->read(hello);
    ASSERT_NE(beast::buffers_to_string(hello.data()).find(R"("t":"hello")"), std::string::npos);
  }

  // Far more output than the sockets between hold: a viewer that reads none of it holds a write up.
  void flood() {
    for (int i = 0; i < 256; ++i) pty->program(0)->emit(std::string(65'536, 'y'));
  }
  std::uint64_t lagged() { return service->list().at(0).lagged; }
  void held_up_write_ends_soon(const std::function<void()>& closing);
  void nothing_reaches_the_program_once_taken_back(bool binary, const std::string& message);

  // Reads until the socket ends; the error that ended it.
  beast::error_code read_to_the_end() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (!ec) {
      buffer.consume(buffer.size());
      client->read(buffer, ec);
    }
    return ec;
  }

  std::shared_ptr<testing::FakePty> pty = std::make_shared<testing::FakePty>();
  std::shared_ptr<testing::SetClock> clock = std::make_shared<testing::SetClock>(1'000'000);
  std::shared_ptr<TerminalService> service;
  std::string id;
  std::shared_ptr<HubStop> stop = std::make_shared<HubStop>(1);
  testing::LoopThread loop;
  asio::ip::tcp::acceptor acceptor{loop.io(), {asio::ip::make_address("127.0.0.1"), 0}};
  asio::io_context client_io;
  std::unique_ptr<websocket::stream<asio::ip::tcp::socket>> client;
};

TEST_F(TerminalSocketLoop, AViewerThatTakesNothingIsClosedOnlyOnceAWriteHasWaitedTheWriteLimit) {
  constexpr auto kWriteLimit = 3s;
  connect(kWriteLimit);
  const auto start = SteadyClock::now();
  flood();
  ASSERT_TRUE(testing::eventually([&] { return lagged() > 0; }));  // the feed overflowed: the loop is held up
  ASSERT_TRUE(testing::eventually([&] { return loop.ended(); }));
  EXPECT_GE(SteadyClock::now() - start, kWriteLimit);
  EXPECT_EQ(service->list().at(0).viewers, 0u);
}

TEST_F(TerminalSocketLoop, TheHubsStopClosesAViewerAtOnceAsGoingAway) {
  connect(30s);
  stop->close();
  EXPECT_EQ(read_to_the_end(), websocket::error::closed);
  EXPECT_EQ(client->reason().code, websocket::close_code::going_away);
  EXPECT_EQ(std::string(client->reason().reason.c_str()), kGoingAwayReason);
  ASSERT_TRUE(testing::eventually([&] { return loop.ended(); }));
}

// A session closed while its viewer reads along: the viewer hears the closed notice and the normal close, however
// the socket's loop and its close watch are scheduled after the close.
TEST_F(TerminalSocketLoop, AViewerOfAClosedSessionHearsTheCloseWhateverRunsFirst) {
  connect(30s);
  ASSERT_TRUE(service->close(id));
  beast::flat_buffer buffer;
  beast::error_code ec;
  std::string last;
  while (!ec) {
    buffer.consume(buffer.size());
    client->read(buffer, ec);
    if (!ec && client->got_text()) last = beast::buffers_to_string(buffer.data());
  }
  ASSERT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(client->reason().code, websocket::close_code::normal);
  EXPECT_EQ(std::string(client->reason().reason.c_str()), kClosedReason);
  EXPECT_NE(last.find(R"("t":"closed")"), std::string::npos) << last;
  ASSERT_TRUE(testing::eventually([&] { return loop.ended(); }));
}

// A viewer that takes nothing holds a write up; `closing` then ends its socket within a second, not the write limit.
void TerminalSocketLoop::held_up_write_ends_soon(const std::function<void()>& closing) {
  constexpr auto kWriteLimit = 60s;
  connect(kWriteLimit);
  flood();
  ASSERT_TRUE(testing::eventually([&] { return lagged() > 0; }));
  const auto start = SteadyClock::now();
  closing();
  ASSERT_TRUE(testing::eventually([&] { return loop.ended(); }));
  EXPECT_LT(SteadyClock::now() - start, kWriteLimit / 2);
}

TEST_F(TerminalSocketLoop, TheHubsStopGivesAWriteHeldUpByItsViewerASecondNotTheWriteLimit) {
  held_up_write_ends_soon([&] { stop->close(); });
  EXPECT_EQ(service->list().at(0).viewers, 0u);
}

TEST_F(TerminalSocketLoop, TheSessionsCloseGivesAWriteHeldUpByItsViewerASecondNotTheWriteLimit) {
  held_up_write_ends_soon([&] { ASSERT_TRUE(service->close(id)); });
}

// Once the credential the socket was opened with no longer holds (found at the socket's own check, before the
// watch has looked), the client's next message does not reach the program; the socket closes with 1008 instead.
void TerminalSocketLoop::nothing_reaches_the_program_once_taken_back(bool binary, const std::string& message) {
  auto holds = std::make_shared<std::atomic<bool>>(true);
  connect(30s, token_guard::Revocable{std::make_shared<HubStop>(1), [holds] { return holds->load(); }});
  auto program = pty->program(0);
  const auto sizes = [&] {
    std::lock_guard lock(program->mu);
    return program->sizes.size();
  };
  const std::size_t sizes_before = sizes();
  holds->store(false);
  client->binary(binary);
  client->write(asio::buffer(message));
  EXPECT_EQ(read_to_the_end(), websocket::error::closed);
  EXPECT_EQ(client->reason().code, websocket::close_code::policy_error);
  EXPECT_EQ(std::string(client->reason().reason.c_str()), token_guard::kRevokedReason);
  ASSERT_TRUE(testing::eventually([&] { return loop.ended(); }));
  EXPECT_EQ(program->typed_now(), "");
  EXPECT_EQ(sizes(), sizes_before);
}

TEST_F(TerminalSocketLoop, AKeystrokeAfterTheCredentialStoppedHoldingNeverReachesTheProgram) {
  nothing_reaches_the_program_once_taken_back(true, "ls\n");
}

// A resize would reach it as a SIGWINCH.
TEST_F(TerminalSocketLoop, AResizeAfterTheCredentialStoppedHoldingNeverReachesTheProgram) {
  nothing_reaches_the_program_once_taken_back(false, R"({"t":"resize","cols":100,"rows":30})");
}

}  // namespace
}  // namespace tavrel::adapters::terminal
