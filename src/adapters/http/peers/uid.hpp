#pragma once
// Which user owns the socket at the other end of a TCP connection made on this machine. The kernel's socket
// tables (/proc/net/tcp, /proc/net/tcp6) list both ends of a loopback connection, each with the uid of the
// process that made its socket: the peer's end is the entry whose local address is the connection's remote one
// and whose remote address is the connection's local one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace tavrel::adapters::http {

// Whether the address is a loopback one; an IPv4-mapped IPv6 address counts as the IPv4 address it maps.
bool is_loopback(const boost::asio::ip::address& address);

// The uid of the entry of one table's text ("/proc/net/tcp" or "tcp6" form) whose local end is `peer` and whose
// remote end is `local`; a TIME_WAIT entry (no socket left, and uid 0) never counts. `v6_table` says which form
// the addresses are written in (an IPv4 address as its IPv4-mapped form there; an IPv6 one that maps no IPv4
// address is never in the IPv4 table). None when no entry matches.
std::optional<std::uint32_t> uid_in_socket_table(std::string_view table, bool v6_table,
                                                 const boost::asio::ip::tcp::endpoint& peer,
                                                 const boost::asio::ip::tcp::endpoint& local);

// The uid that owns the peer's socket, from the tables under `proc_net`; none for a peer not on this machine,
// a connection already gone or a table that cannot be read.
std::optional<std::uint32_t> peer_socket_uid(const boost::asio::ip::tcp::endpoint& peer,
                                             const boost::asio::ip::tcp::endpoint& local,
                                             const std::filesystem::path& proc_net = "/proc/net");

// The peer's uid for the requests of one connection: none at once for a peer that is not a loopback address;
// otherwise looked up on the first call (the tables are read only when an owner check asks) and kept.
std::function<std::optional<std::uint32_t>()> peer_uid_of(const boost::asio::ip::tcp::socket& socket);

}  // namespace tavrel::adapters::http
