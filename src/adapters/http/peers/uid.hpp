#pragma once
// Which user owns the socket at the other end of a TCP connection made on this machine. The kernel is asked about
// that one socket through socket diagnostics (a NETLINK_SOCK_DIAG request naming the connection's two addresses
// and ports exactly), so the cost of a lookup does not grow with the sockets the machine holds: the peer's end is
// the socket whose local end is the connection's remote one and whose remote end is the connection's local one.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace tavrel::adapters::http {

// Whether the address is a loopback one; an IPv4-mapped IPv6 address counts as the IPv4 address it maps.
bool is_loopback(const boost::asio::ip::address& address);

// The uid that the kernel's reply to a socket-diagnostics request names for the socket whose local end is `peer`
// and whose remote end is `local` (an IPv4 address and its IPv4-mapped form are the same address). None for a
// reply that is an error, cut short or of another kind, names another socket (the kernel answers with a listening
// socket when no connection matches), names one that no process holds any more (no inode: a time-wait entry, whose
// uid is 0, or an orphan left by a close) or is no connection's end (listening, or a request not yet accepted).
std::optional<std::uint32_t> uid_in_diag_reply(std::span<const unsigned char> reply,
                                               const boost::asio::ip::tcp::endpoint& peer,
                                               const boost::asio::ip::tcp::endpoint& local);

// The kernel's reply to a socket-diagnostics request about the socket whose local end is `peer` and whose remote
// end is `local`, in one of `states` (a bit per TCP state number); empty when it gave none or the ends are of two
// families.
std::vector<unsigned char> socket_diagnostics(const boost::asio::ip::tcp::endpoint& peer,
                                              const boost::asio::ip::tcp::endpoint& local, std::uint32_t states);

// The uid that owns the peer's end of the connection from `peer` to `local`, asked of the kernel; none for a peer
// not on this machine, an end that its process has closed (whatever the kernel still keeps of it), a connection
// already gone, or a kernel that does not answer at once.
std::optional<std::uint32_t> peer_socket_uid(const boost::asio::ip::tcp::endpoint& peer,
                                             const boost::asio::ip::tcp::endpoint& local);

// The uid of a connected socket's peer: none at once for a peer that is not a loopback address (nothing is asked
// then) or a socket whose ends cannot be read.
std::optional<std::uint32_t> peer_uid_of(const boost::asio::ip::tcp::socket& socket);

// How the owner of a connection's peer is looked up: peer_uid_of, or a test's stand-in.
using OwnerLookup = std::function<std::optional<std::uint32_t>(const boost::asio::ip::tcp::socket&)>;

// Whether `lookup` names this process's user for a loopback connection this process makes to itself, listening at
// `probe_at` (blocking, a moment). False when it names none (a kernel or sandbox without TCP socket diagnostics):
// no connection can then be told to be the owner's. False too, with a WARN, when no such connection could be made:
// a probe that could not ask is no answer.
bool owner_lookup_answers(const OwnerLookup& lookup = peer_uid_of,
                          const boost::asio::ip::tcp::endpoint& probe_at = {boost::asio::ip::make_address_v4("127.0.0.1"),
                                                                            0});

}  // namespace tavrel::adapters::http
