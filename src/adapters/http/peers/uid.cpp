#include "adapters/http/peers/uid.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "support/core/log.hpp"

namespace tavrel::adapters::http {
namespace {

using boost::asio::ip::tcp;
using Bytes16 = std::array<unsigned char, 16>;

// The IPv6 form of an address: an IPv4 address as its IPv4-mapped form.
Bytes16 v6_form(const boost::asio::ip::address& address) {
  if (address.is_v6()) return address.to_v6().to_bytes();
  return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4()).to_bytes();
}

// The IPv6 form of an address as a diagnostics message gives it: 4 bytes for AF_INET, 16 for AF_INET6.
std::optional<Bytes16> v6_form(std::uint8_t family, const __be32 (&words)[4]) {
  Bytes16 out{};
  if (family == AF_INET6) {
    std::memcpy(out.data(), words, out.size());
    return out;
  }
  if (family != AF_INET) return std::nullopt;
  out[10] = out[11] = 0xff;
  std::memcpy(out.data() + 12, words, 4);
  return out;
}

// The states a connection's end can be in while a process holds its socket. Not TIME_WAIT, LISTEN (what the
// kernel falls back to when no connection matches) or the request sockets of a handshake under way (theirs is the
// listener's uid). A closed end the kernel keeps (a time-wait entry in FIN_WAIT2, an orphan in FIN_WAIT1 or
// LAST_ACK) may be in one of these states too: it has no inode, which is checked apart.
constexpr std::uint32_t kHeldStates = (1u << TCP_ESTABLISHED) | (1u << TCP_SYN_SENT) | (1u << TCP_FIN_WAIT1) |
                                      (1u << TCP_FIN_WAIT2) | (1u << TCP_CLOSE) | (1u << TCP_CLOSE_WAIT) |
                                      (1u << TCP_LAST_ACK) | (1u << TCP_CLOSING);

// Whether the message is of a socket that a process holds: in one of the held states, and with an inode (a socket
// no process holds any more, a time-wait entry or an orphan, has none; the kernel names uid 0 for the first).
bool held_end(const inet_diag_msg& msg) {
  return msg.idiag_state < 32 && (kHeldStates & (1u << msg.idiag_state)) != 0 && msg.idiag_inode != 0;
}

// Whether a message names exactly the socket asked about.
bool names(const inet_diag_msg& msg, const tcp::endpoint& peer, const tcp::endpoint& local) {
  if (msg.id.idiag_sport != htons(peer.port()) || msg.id.idiag_dport != htons(local.port())) return false;
  const auto src = v6_form(msg.idiag_family, msg.id.idiag_src);
  const auto dst = v6_form(msg.idiag_family, msg.id.idiag_dst);
  return src && dst && *src == v6_form(peer.address()) && *dst == v6_form(local.address());
}

// An address in the form a request of `family` names it (network byte order).
void put_address(__be32 (&words)[4], const boost::asio::ip::address& address, int family) {
  if (family == AF_INET6) {
    const auto bytes = v6_form(address);
    std::memcpy(words, bytes.data(), bytes.size());
    return;
  }
  const auto v4 = address.is_v4() ? address.to_v4()
                                  : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  const auto bytes = v4.to_bytes();
  std::memcpy(words, bytes.data(), bytes.size());
}

bool v4_form(const boost::asio::ip::address& address) {
  return address.is_v4() || address.to_v6().is_v4_mapped();
}

// A descriptor closed when it goes.
struct OwnedFd {
  int fd;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool is_loopback(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

std::optional<std::uint32_t> uid_in_diag_reply(std::span<const unsigned char> reply, const tcp::endpoint& peer,
                                               const tcp::endpoint& local) {
  std::size_t at = 0;
  while (reply.size() - at >= sizeof(nlmsghdr)) {
    // Copied out rather than cast: the bytes need not be aligned for the kernel's structures.
    nlmsghdr head{};
    std::memcpy(&head, reply.data() + at, sizeof head);
    if (head.nlmsg_len < sizeof(nlmsghdr) || head.nlmsg_len > reply.size() - at) return std::nullopt;
    if (head.nlmsg_type == NLMSG_ERROR || head.nlmsg_type == NLMSG_DONE) return std::nullopt;
    if (head.nlmsg_type == SOCK_DIAG_BY_FAMILY && head.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      inet_diag_msg msg{};
      std::memcpy(&msg, reply.data() + at + NLMSG_HDRLEN, sizeof msg);
      if (names(msg, peer, local) && held_end(msg)) return msg.idiag_uid;
    }
    at += std::min<std::size_t>(NLMSG_ALIGN(head.nlmsg_len), reply.size() - at);
  }
  return std::nullopt;
}

std::vector<unsigned char> socket_diagnostics(const tcp::endpoint& peer, const tcp::endpoint& local,
                                              std::uint32_t states) {
  // Both ends are in one family: IPv4 (an IPv4-mapped address is looked up as the IPv4 one, which finds an IPv6
  // socket connected to it too), or IPv6.
  const bool v4 = v4_form(peer.address());
  if (v4 != v4_form(local.address())) return {};
  const int family = v4 ? AF_INET : AF_INET6;

  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;  // one socket, by its exact ends: no walk over the table
  ask.head.nlmsg_seq = 1;
  ask.req.sdiag_family = static_cast<std::uint8_t>(family);
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = states;
  ask.req.id.idiag_sport = htons(peer.port());
  ask.req.id.idiag_dport = htons(local.port());
  put_address(ask.req.id.idiag_src, peer.address(), family);
  put_address(ask.req.id.idiag_dst, local.address(), family);
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  OwnedFd sock{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (sock.fd < 0) return {};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = 0;
  do {
    sent = ::sendto(sock.fd, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof ask)) return {};
  // The kernel answers within the send: the reply is queued by now, so the read never waits.
  alignas(nlmsghdr) std::array<unsigned char, 8192> reply;
  ssize_t got = 0;
  do {
    got = ::recv(sock.fd, reply.data(), reply.size(), MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return {};
  return std::vector<unsigned char>(reply.data(), reply.data() + got);
}

std::optional<std::uint32_t> peer_socket_uid(const tcp::endpoint& peer, const tcp::endpoint& local) {
  if (!is_loopback(peer.address())) return std::nullopt;
  return uid_in_diag_reply(socket_diagnostics(peer, local, kHeldStates), peer, local);
}

bool owner_lookup_answers(const OwnerLookup& lookup, const tcp::endpoint& probe_at) {
  boost::asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor acceptor(io);
  acceptor.open(probe_at.protocol(), ec);
  if (!ec) acceptor.bind(probe_at, ec);
  if (!ec) acceptor.listen(1, ec);
  tcp::socket client(io);
  if (!ec) client.connect(acceptor.local_endpoint(ec), ec);
  tcp::socket served(io);
  if (!ec) acceptor.accept(served, ec);
  if (ec) {
    // Without a connection of its own nothing was asked, and nothing tells that the kernel would answer.
    log::warn("tavrel_server::adapters::http::peers", "소켓 진단을 물어볼 연결을 만들지 못했다 — 주인을 알아볼 수 있는지 모른다",
              {{"error", ec.message()}});
    return false;
  }
  return lookup(served) == static_cast<std::uint32_t>(::geteuid());
}

std::optional<std::uint32_t> peer_uid_of(const tcp::socket& socket) {
  boost::system::error_code ec_peer;
  boost::system::error_code ec_local;
  const auto peer = socket.remote_endpoint(ec_peer);
  const auto local = socket.local_endpoint(ec_local);
  if (ec_peer || ec_local) return std::nullopt;
  return peer_socket_uid(peer, local);
}

}  // namespace tavrel::adapters::http
