#include "adapters/http/peers/uid.hpp"

#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace tavrel::adapters::http {
namespace {

using boost::asio::ip::tcp;

constexpr std::string_view kTimeWait = "06";

// An address as the kernel writes it: each 32-bit word of the address bytes in host order, as 8 hex digits.
std::string table_address(const std::uint8_t* bytes, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; i += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes + i, 4);
    out += fmt::format("{:08X}", word);
  }
  return out;
}

// "ADDRESS:PORT" in the table's form; none when the address has no form there.
std::optional<std::string> table_endpoint(const tcp::endpoint& endpoint, bool v6_table) {
  auto address = endpoint.address();
  std::string text;
  if (v6_table) {
    const auto v6 = address.is_v6() ? address.to_v6()
                                    : boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4());
    const auto bytes = v6.to_bytes();
    text = table_address(bytes.data(), bytes.size());
  } else {
    if (address.is_v6()) {
      if (!address.to_v6().is_v4_mapped()) return std::nullopt;
      address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    const auto bytes = address.to_v4().to_bytes();
    text = table_address(bytes.data(), bytes.size());
  }
  return text + fmt::format(":{:04X}", endpoint.port());
}

}  // namespace

bool is_loopback(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

std::optional<std::uint32_t> uid_in_socket_table(std::string_view table, bool v6_table, const tcp::endpoint& peer,
                                                 const tcp::endpoint& local) {
  const auto want_local = table_endpoint(peer, v6_table);
  const auto want_remote = table_endpoint(local, v6_table);
  if (!want_local || !want_remote) return std::nullopt;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column heads
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::istringstream fields(line);
    std::array<std::string, 8> f;
    for (auto& field : f) fields >> field;
    if (!fields || f[1] != *want_local || f[2] != *want_remote || f[3] == kTimeWait) continue;
    std::uint32_t uid = 0;
    bool digits = !f[7].empty();
    for (char c : f[7]) {
      if (c < '0' || c > '9') digits = false;
      uid = uid * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (digits) return uid;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> peer_socket_uid(const tcp::endpoint& peer, const tcp::endpoint& local,
                                             const std::filesystem::path& proc_net) {
  if (!is_loopback(peer.address())) return std::nullopt;
  // Either table may hold the peer's end: an IPv4 socket's is in tcp, an IPv6 one's (IPv4-mapped too) in tcp6.
  for (bool v6 : {false, true}) {
    std::ifstream in(proc_net / (v6 ? "tcp6" : "tcp"));
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    if (auto uid = uid_in_socket_table(text.str(), v6, peer, local)) return uid;
  }
  return std::nullopt;
}

std::function<std::optional<std::uint32_t>()> peer_uid_of(const tcp::socket& socket) {
  boost::system::error_code ec_peer;
  boost::system::error_code ec_local;
  const auto peer = socket.remote_endpoint(ec_peer);
  const auto local = socket.local_endpoint(ec_local);
  if (ec_peer || ec_local || !is_loopback(peer.address())) return [] { return std::optional<std::uint32_t>(); };
  struct Once {
    std::once_flag flag;
    std::optional<std::uint32_t> uid;
  };
  auto once = std::make_shared<Once>();
  return [once, peer, local] {
    std::call_once(once->flag, [&] { once->uid = peer_socket_uid(peer, local); });
    return once->uid;
  };
}

}  // namespace tavrel::adapters::http
