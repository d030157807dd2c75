#include "adapters/http/peers/uid.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>

namespace tavrel::adapters::http {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;

// Both ends of 127.0.0.1:40000 <-> 127.0.0.1:8788 and of [::1]:40001 <-> [::1]:8788, as the kernel lists them
// (the client's end owned by uid 65534, the hub's by 0), a stale TIME_WAIT entry and a listening socket.
constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:2254 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 100 1\n"
    "   1: 0100007F:9C40 0100007F:2254 01 00000000:00000000 00:00000000 00000000 65534        0 101 1\n"
    "   2: 0100007F:2254 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 102 1\n"
    "   3: 0100007F:9C42 0100007F:2254 06 00000000:00000000 03:00000F2E 00000000     0        0 0 3\n";
constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:9C41 00000000000000000000000001000000:2254 01 00000000:00000000 "
    "00:00000000 00000000  1000        0 103 1\n"
    "   1: 0000000000000000FFFF00000100007F:9C43 0000000000000000FFFF00000100007F:2254 01 00000000:00000000 "
    "00:00000000 00000000  1001        0 104 1\n";

tcp::endpoint at(const char* address, unsigned short port) { return {make_address(address), port}; }

TEST(PeerUid, TheEntryOfThePeersOwnEndGivesItsOwner) {
  struct Case {
    const char* what;
    std::string_view table;
    bool v6_table;
    tcp::endpoint peer;
    tcp::endpoint local;
    std::optional<std::uint32_t> uid;
  };
  const std::vector<Case> cases = {
      {"IPv4 client end", kTcp, false, at("127.0.0.1", 40000), at("127.0.0.1", 8788), 65534},
      {"the same peer seen as IPv4-mapped", kTcp, false, at("::ffff:127.0.0.1", 40000), at("::ffff:127.0.0.1", 8788),
       65534},
      // The hub's own end of the connection is not the peer's.
      {"ends the other way round", kTcp, false, at("127.0.0.1", 8788), at("127.0.0.1", 40000), 0},
      {"no such connection", kTcp, false, at("127.0.0.1", 40009), at("127.0.0.1", 8788), std::nullopt},
      {"a TIME_WAIT entry has no owner", kTcp, false, at("127.0.0.1", 40002), at("127.0.0.1", 8788), std::nullopt},
      {"IPv6 client end", kTcp6, true, at("::1", 40001), at("::1", 8788), 1000},
      {"IPv6 address has no IPv4 form", kTcp, false, at("::1", 40001), at("::1", 8788), std::nullopt},
      {"IPv6 socket on an IPv4-mapped address", kTcp6, true, at("127.0.0.1", 40003), at("127.0.0.1", 8788), 1001},
      {"an empty table", "", false, at("127.0.0.1", 40000), at("127.0.0.1", 8788), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uid_in_socket_table(c.table, c.v6_table, c.peer, c.local), c.uid) << c.what;
  }
}

// A connection of this process to itself: the kernel's tables name this process's user as the client's owner.
std::optional<std::uint32_t> uid_over_loopback(const char* listen_on, const char* connect_to) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  const auto listen_address = make_address(listen_on);
  acceptor.open(listen_address.is_v6() ? tcp::v6() : tcp::v4());
  if (listen_address.is_v6()) acceptor.set_option(asio::ip::v6_only(false));
  acceptor.bind({listen_address, 0});
  acceptor.listen();
  tcp::socket client(io);
  client.connect({make_address(connect_to), acceptor.local_endpoint().port()});
  tcp::socket served = acceptor.accept();
  return peer_uid_of(served)();
}

TEST(PeerUid, AConnectionOfThisProcessIsItsOwnUsers) {
  const std::uint32_t self = ::geteuid();
  EXPECT_EQ(uid_over_loopback("127.0.0.1", "127.0.0.1"), self);
  EXPECT_EQ(uid_over_loopback("::1", "::1"), self);
  // A dual-stack listener sees an IPv4 client as IPv4-mapped; the client's end is in the IPv4 table.
  EXPECT_EQ(uid_over_loopback("::", "127.0.0.1"), self);
}

TEST(PeerUid, APeerOffThisMachineIsNeverLookedUp) {
  // No table is read for it: a folder without tables and the real one give the same none.
  EXPECT_EQ(peer_socket_uid(at("192.0.2.7", 40000), at("192.0.2.1", 8788)), std::nullopt);
  EXPECT_EQ(peer_socket_uid(at("127.0.0.1", 40000), at("127.0.0.1", 8788), "/nonexistent-proc-net"), std::nullopt);
}

}  // namespace
}  // namespace tavrel::adapters::http
