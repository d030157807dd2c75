// A client that writes its request and closes at once, before the hub looks its socket's owner up: what the
// kernel still keeps of that end (a time-wait entry in FIN_WAIT2 that names uid 0, an orphan) is no process's
// socket, so the request is never served as the owner's, whoever sent it.
#include "adapters/http/server.hpp"

#include <gtest/gtest.h>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "adapters/http/peers/uid.hpp"
#include "support/log_capture.hpp"

namespace tavrel::adapters::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::uint32_t kNobody = 65534;

// Holds each owner lookup until the test lets one through.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ > 0; });
    --open_;
  }
  void let_one_through() {
    std::lock_guard lock(mu_);
    ++open_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int open_ = 0;
};

// Answers 200 to a request whose peer the server found to be of the hub's user, 401 to any other, and counts both.
class OwnerService final : public Service {
 public:
  asio::awaitable<Response> serve(Request& request) override {
    const bool owner = request.peer_uid && request.peer_uid() == static_cast<std::uint32_t>(::geteuid());
    {
      std::lock_guard lock(mu_);
      ++(owner ? owners_ : refused_);
    }
    cv_.notify_all();
    co_return text_answer(owner ? 200 : 401, owner ? "owner" : "refused");
  }
  // Waits until `n` requests have been served in all; false when they have not within a generous limit.
  bool wait_for(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return owners_ + refused_ >= n; });
  }
  int owners() {
    std::lock_guard lock(mu_);
    return owners_;
  }
  int refused() {
    std::lock_guard lock(mu_);
    return refused_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int owners_ = 0;
  int refused_ = 0;
};

// What the kernel keeps of the IPv4 loopback end `port` (the client's) of a connection to `hub_port`: its state,
// uid and inode, asked of socket diagnostics in every state; none when it names nothing.
struct EndSeen {
  std::uint8_t state = 0;
  std::uint32_t uid = 0;
  std::uint32_t inode = 0;
};
std::optional<EndSeen> end_seen(unsigned short port, unsigned short hub_port) {
  const auto loopback = asio::ip::make_address("127.0.0.1");
  const auto reply = socket_diagnostics({loopback, port}, {loopback, hub_port}, ~0u);
  nlmsghdr head{};
  if (reply.size() < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
  std::memcpy(&head, reply.data(), sizeof head);
  if (head.nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
  inet_diag_msg msg{};
  std::memcpy(&msg, reply.data() + NLMSG_HDRLEN, sizeof msg);
  if (ntohs(msg.id.idiag_sport) != port) return std::nullopt;
  return EndSeen{msg.idiag_state, msg.idiag_uid, msg.idiag_inode};
}

// A tokenless hub's server (its owner the user the tests run as), whose owner lookups wait at the gate.
struct Hub {
  // `lookup`: in place of the kernel's, when given.
  explicit Hub(bool lookup_fails = false, OwnerLookup lookup = {}) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ServerOptions options;
    options.owner_uid = static_cast<std::uint32_t>(::geteuid());
    options.owner_lookup_fails = lookup_fails;
    ServerHooks hooks;
    hooks.before_owner_check = [this](const tcp::endpoint& peer) {
      {
        std::lock_guard lock(peers_mu);
        peers.push_back(peer.port());
      }
      peers_cv.notify_all();
      gate.wait();
    };
    hooks.owner_lookup = std::move(lookup);
    server = std::make_unique<HttpServer>(std::move(acceptor), service, options,
                                          std::vector<asio::any_io_executor>{}, std::move(hooks));
    port = server->local_endpoint().port();
    asio::co_spawn(io, server->run(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~Hub() {
    // A lookup still held would keep the loop's thread.
    for (int i = 0; i < 4; ++i) gate.let_one_through();
    work.reset();
    io.stop();
    thread.join();
  }

  // The client's end of the connection whose lookup waits: once the kernel keeps it as the time-wait entry a
  // client that closed at once leaves (FIN_WAIT2, no inode, uid 0), the lookup goes on. False when it does not
  // come to that within a generous limit.
  bool let_through_once_closed(std::size_t nth) {
    unsigned short peer = 0;
    {
      std::unique_lock lock(peers_mu);
      if (!peers_cv.wait_for(lock, std::chrono::seconds(20), [&] { return peers.size() >= nth; })) return false;
      peer = peers[nth - 1];
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto seen = end_seen(peer, port);
      if (seen && seen->state == TCP_FIN_WAIT2 && seen->inode == 0 && seen->uid == 0) break;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    gate.let_one_through();
    return true;
  }

  Gate gate;
  std::mutex peers_mu;
  std::condition_variable peers_cv;
  std::vector<unsigned short> peers;  // the client ports of the lookups held, in order
  std::shared_ptr<OwnerService> service = std::make_shared<OwnerService>();
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::unique_ptr<HttpServer> server;
  unsigned short port = 0;
  std::thread thread;
};

const std::string kRequest =
    "POST /api/threads HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

// Connects to the port, writes the whole request and closes: only plain system calls (a forked child runs it).
bool send_and_close(unsigned short port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool sent = ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
              ::write(s, kRequest.data(), kRequest.size()) == static_cast<ssize_t>(kRequest.size());
  ::close(s);
  return sent;
}

constexpr int kRounds = 20;

TEST(ClosedEarly, ARequestWhoseClientClosedBeforeTheOwnerCheckIsNeverTheOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "a client of another user needs the tests to run as root";
  Hub hub;
  for (int round = 1; round <= kRounds; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(2);
      ::_exit(send_and_close(hub.port) ? 0 : 3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The client's end is closed (its process is gone) and kept as root's time-wait entry: only now does the hub
    // look.
    ASSERT_TRUE(hub.let_through_once_closed(round)) << "round " << round;
    ASSERT_TRUE(hub.service->wait_for(round)) << "round " << round;
  }
  EXPECT_EQ(hub.service->owners(), 0);
  EXPECT_EQ(hub.service->refused(), kRounds);
}

TEST(ClosedEarly, TheOwnersOwnRequestClosedBeforeTheCheckIsRefusedTooButNotAnOpenOne) {
  Hub hub;
  for (int round = 1; round <= kRounds; ++round) {
    ASSERT_TRUE(send_and_close(hub.port));
    ASSERT_TRUE(hub.let_through_once_closed(round)) << "round " << round;
    ASSERT_TRUE(hub.service->wait_for(round)) << "round " << round;
  }
  EXPECT_EQ(hub.service->owners(), 0) << "an end already closed is no owner";

  // The same request from a client that stays is the owner's.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(hub.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(::write(s, kRequest.data(), kRequest.size()), static_cast<ssize_t>(kRequest.size()));
  hub.gate.let_one_through();
  EXPECT_TRUE(hub.service->wait_for(kRounds + 1));
  EXPECT_EQ(hub.service->owners(), 1);
  ::close(s);
}

// The start's look at whether the kernel can tell the owner at all.
TEST(ClosedEarly, TheOwnerLookupIsFoundToAnswerOnlyWhenItNamesThisUser) {
  EXPECT_TRUE(owner_lookup_answers()) << "this machine's kernel answers socket diagnostics";
  EXPECT_FALSE(owner_lookup_answers([](const tcp::socket&) { return std::optional<std::uint32_t>(); }));
  EXPECT_FALSE(owner_lookup_answers([](const tcp::socket&) { return std::optional<std::uint32_t>(::geteuid() + 1); }));
}

// A probe that could not make its own connection (here its port is taken) asked nothing: that is no answer, and
// the start is told so, however the lookup would have answered.
TEST(ClosedEarly, AProbeThatCouldNotSetUpItsConnectionIsNoAnswer) {
  boost::asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  testing::LogCapture log("warn");
  bool asked = false;
  const OwnerLookup names_me = [&](const tcp::socket&) {
    asked = true;
    return std::optional<std::uint32_t>(::geteuid());
  };
  EXPECT_FALSE(owner_lookup_answers(names_me, taken.local_endpoint()));
  EXPECT_FALSE(asked);
  EXPECT_EQ(log.count("소켓 진단을 물어볼 연결을 만들지 못했다"), 1u);
}

// Where the start found that the kernel cannot tell the owner, the refusals for that reason are logged, one WARN a
// minute however many come.
TEST(ClosedEarly, RefusalsForWantOfSocketDiagnosticsAreLoggedAtMostOnceAMinute) {
  testing::LogCapture log("warn");
  Hub hub(true, [](const tcp::socket&) { return std::optional<std::uint32_t>(); });
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(send_and_close(hub.port));
    hub.gate.let_one_through();
    ASSERT_TRUE(hub.service->wait_for(round));
  }
  EXPECT_EQ(hub.service->refused(), 3);
  const auto warned = log.matching("소켓 진단이 답하지 않아");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("TAVREL_TOKEN"), std::string::npos) << warned[0];
}

}  // namespace
}  // namespace tavrel::adapters::http
