#include "adapters/http/peers/uid.hpp"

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
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>

namespace tavrel::adapters::http {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;

constexpr std::uint32_t kNobody = 65534;

tcp::endpoint at(const char* address, unsigned short port) { return {make_address(address), port}; }

// A listener of this process, and connections to it.
struct Listener {
  explicit Listener(const char* address) : acceptor(io) {
    const auto listen_address = make_address(address);
    acceptor.open(listen_address.is_v6() ? tcp::v6() : tcp::v4());
    if (listen_address.is_v6()) acceptor.set_option(asio::ip::v6_only(false));
    acceptor.bind({listen_address, 0});
    acceptor.listen();
  }
  unsigned short port() const { return acceptor.local_endpoint().port(); }
  asio::io_context io;
  tcp::acceptor acceptor;
};

// A connection of this process to itself, the client's socket opened in `client_family` (a dual-stack IPv6
// socket may connect to an IPv4-mapped address): the kernel names this process's user as the client's owner.
std::optional<std::uint32_t> uid_over_loopback(const char* listen_on, const char* connect_to,
                                               std::optional<tcp> client_family = std::nullopt) {
  Listener listener(listen_on);
  tcp::socket client(listener.io);
  const auto to = make_address(connect_to);
  client.open(client_family.value_or(to.is_v6() ? tcp::v6() : tcp::v4()));
  if (client_family == tcp::v6()) client.set_option(asio::ip::v6_only(false));
  client.connect({to, listener.port()});
  tcp::socket served = listener.acceptor.accept();
  return peer_uid_of(served);
}

TEST(PeerUid, AConnectionOfThisProcessIsItsOwnUsers) {
  const std::uint32_t self = ::geteuid();
  EXPECT_EQ(uid_over_loopback("127.0.0.1", "127.0.0.1"), self);
  {
    // The rest needs IPv6 sockets and the IPv6 loopback, which a machine may not have.
    asio::io_context io;
    tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(tcp::v6(), ec);
    if (!ec) probe.bind({make_address("::1"), 0}, ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback (::1) here: " << ec.message();
  }
  EXPECT_EQ(uid_over_loopback("::1", "::1"), self);
  // A dual-stack listener sees an IPv4 client as IPv4-mapped.
  EXPECT_EQ(uid_over_loopback("::", "127.0.0.1"), self);
  // A dual-stack client socket connected to an IPv4 address, as the listener of either kind sees it.
  EXPECT_EQ(uid_over_loopback("127.0.0.1", "::ffff:127.0.0.1", tcp::v6()), self);
  EXPECT_EQ(uid_over_loopback("::", "::ffff:127.0.0.1", tcp::v6()), self);
}

// A client of another user, in a child process that has taken that user's ids: the kernel names that user.
TEST(PeerUid, AnotherUsersConnectionIsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "a client of another user needs the tests to run as root";
  Listener listener("127.0.0.1");
  const unsigned short port = listener.port();
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only plain system calls here: the parent has threads.
    ::close(done[1]);
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(2);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
    char byte;
    (void)::read(done[0], &byte, 1);  // holds the connection until the parent has looked
    ::_exit(0);
  }
  ::close(done[0]);
  tcp::socket served = listener.acceptor.accept();
  EXPECT_EQ(peer_uid_of(served), kNobody);
  ::close(done[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Polls until `done` holds or a generous limit passes.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Ends that no process owns any more, and sockets that are no connection's peer end, never give an owner: the hub
// runs as root in the tests, and a TIME_WAIT end, which the kernel reports with uid 0, would pass as the owner's.
TEST(PeerUid, NoOwnerForAnEndThatIsNoProcesssConnection) {
  EXPECT_EQ(peer_socket_uid(at("192.0.2.7", 40000), at("192.0.2.1", 8788)), std::nullopt) << "off this machine";

  Listener listener("127.0.0.1");
  // No connection has these ends: the kernel answers with the listener the peer's port names, owned by this user.
  const auto listening = at("127.0.0.1", listener.port());
  EXPECT_EQ(peer_socket_uid(listening, at("127.0.0.1", 9)), std::nullopt) << "a listener";

  tcp::socket client(listener.io);
  client.connect({make_address("127.0.0.1"), listener.port()});
  tcp::socket served = listener.acceptor.accept();
  const auto peer = served.remote_endpoint();
  const auto local = served.local_endpoint();
  ASSERT_EQ(peer_socket_uid(peer, local), ::geteuid());
  // The client closes first: from then on its end is no process's, long before it waits out TIME_WAIT once the
  // served side has closed too.
  client.close();
  EXPECT_EQ(peer_socket_uid(peer, local), std::nullopt) << "an end its process closed";
  char byte;
  boost::system::error_code ec;
  asio::read(served, asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  served.close();
  EXPECT_TRUE(eventually([&] { return !peer_socket_uid(peer, local); })) << "an end in TIME_WAIT";
}

// A reply as the kernel frames it: one diagnostics message for a socket of `family` in `state`, its local end
// `src`:`sport` and remote end `dst`:`dport`, owned by `uid`, with `inode` (0: no process holds the socket).
std::vector<unsigned char> diag_reply(std::uint8_t family, std::uint8_t state, const char* src,
                                      unsigned short sport, const char* dst, unsigned short dport,
                                      std::uint32_t uid, std::uint32_t inode = 4711) {
  inet_diag_msg msg{};
  msg.idiag_inode = inode;
  msg.idiag_family = family;
  msg.idiag_state = state;
  msg.id.idiag_sport = htons(sport);
  msg.id.idiag_dport = htons(dport);
  const auto put = [family](__be32 (&words)[4], const char* text) {
    const auto address = make_address(text);
    if (family == AF_INET) {
      const auto bytes = address.to_v4().to_bytes();
      std::memcpy(words, bytes.data(), bytes.size());
    } else {
      const auto bytes = address.to_v6().to_bytes();
      std::memcpy(words, bytes.data(), bytes.size());
    }
  };
  put(msg.id.idiag_src, src);
  put(msg.id.idiag_dst, dst);
  msg.idiag_uid = uid;
  nlmsghdr head{};
  head.nlmsg_len = NLMSG_LENGTH(sizeof msg);
  head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  std::vector<unsigned char> out(NLMSG_SPACE(sizeof msg));
  std::memcpy(out.data(), &head, sizeof head);
  std::memcpy(out.data() + NLMSG_HDRLEN, &msg, sizeof msg);
  return out;
}

TEST(PeerUid, AnOwnerIsReadOnlyFromAReplyThatNamesTheEndAskedAbout) {
  const auto peer = at("127.0.0.1", 40000);
  const auto local = at("127.0.0.1", 8788);
  std::vector<unsigned char> error(NLMSG_SPACE(sizeof(nlmsgerr)));
  nlmsghdr error_head{};
  error_head.nlmsg_len = NLMSG_LENGTH(sizeof(nlmsgerr));
  error_head.nlmsg_type = NLMSG_ERROR;
  std::memcpy(error.data(), &error_head, sizeof error_head);
  auto whole = diag_reply(AF_INET, TCP_ESTABLISHED, "127.0.0.1", 40000, "127.0.0.1", 8788, kNobody);
  auto cut = whole;
  cut.resize(cut.size() - 8);
  struct Case {
    const char* what;
    std::vector<unsigned char> reply;
    tcp::endpoint peer;
    tcp::endpoint local;
    std::optional<std::uint32_t> uid;
  };
  const std::vector<Case> cases = {
      {"the peer's end", whole, peer, local, kNobody},
      {"asked about as IPv4-mapped", whole, at("::ffff:127.0.0.1", 40000), at("::ffff:127.0.0.1", 8788), kNobody},
      {"an IPv6 socket on an IPv4-mapped address",
       diag_reply(AF_INET6, TCP_CLOSE_WAIT, "::ffff:127.0.0.1", 40000, "::ffff:127.0.0.1", 8788, 1000), peer, local,
       1000},
      {"an IPv6 end", diag_reply(AF_INET6, TCP_ESTABLISHED, "::1", 40000, "::1", 8788, 1000), at("::1", 40000),
       at("::1", 8788), 1000},
      {"the hub's own end", diag_reply(AF_INET, TCP_ESTABLISHED, "127.0.0.1", 8788, "127.0.0.1", 40000, 0), peer,
       local, std::nullopt},
      {"another address", diag_reply(AF_INET, TCP_ESTABLISHED, "127.0.0.2", 40000, "127.0.0.1", 8788, 0), peer,
       local, std::nullopt},
      {"a listener", diag_reply(AF_INET, TCP_LISTEN, "127.0.0.1", 40000, "0.0.0.0", 0, 0), peer, local,
       std::nullopt},
      {"TIME_WAIT", diag_reply(AF_INET, TCP_TIME_WAIT, "127.0.0.1", 40000, "127.0.0.1", 8788, 0), peer, local,
       std::nullopt},
      // What a client that closed at once leaves: the kernel keeps its end as a time-wait entry in FIN_WAIT2 and
      // names uid 0 (root's), or as an orphan that still names its user; neither has an inode.
      {"a time-wait entry in FIN_WAIT2", diag_reply(AF_INET, TCP_FIN_WAIT2, "127.0.0.1", 40000, "127.0.0.1", 8788, 0, 0),
       peer, local, std::nullopt},
      {"an orphan in FIN_WAIT1",
       diag_reply(AF_INET, TCP_FIN_WAIT1, "127.0.0.1", 40000, "127.0.0.1", 8788, kNobody, 0), peer, local,
       std::nullopt},
      {"a held end in FIN_WAIT2", diag_reply(AF_INET, TCP_FIN_WAIT2, "127.0.0.1", 40000, "127.0.0.1", 8788, 1000),
       peer, local, 1000},
      {"a handshake under way", diag_reply(AF_INET, TCP_SYN_RECV, "127.0.0.1", 40000, "127.0.0.1", 8788, 0), peer,
       local, std::nullopt},
      {"an error", error, peer, local, std::nullopt},
      {"cut short", cut, peer, local, std::nullopt},
      {"nothing", {}, peer, local, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uid_in_diag_reply(c.reply, c.peer, c.local), c.uid) << c.what;
  }
}

}  // namespace
}  // namespace tavrel::adapters::http
