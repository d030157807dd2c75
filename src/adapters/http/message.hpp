#pragma once
// The hub's HTTP exchange, independent of the wire protocol: what a request carries and what an answer holds.
// The router, its layers and every handler work on these types only; the HTTP/1.1 and HTTP/2 servers translate
// them to and from the wire.
#include <any>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/core/json/json.hpp"

namespace tavrel::adapters::http {

struct Header {
  std::string name;
  std::string value;  // raw bytes as received; not necessarily text
};

// The header list of a request or answer, in arrival (or insertion) order. Names compare without regard to ASCII
// case; a name may occur more than once.
class Headers {
 public:
  // The first value of the name, none when absent.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool has(std::string_view name) const;
  // Appends one more value, keeping earlier ones.
  void add(std::string name, std::string value);
  // Replaces every value of the name with this one.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);
  void reserve(std::size_t n) { items_.reserve(n); }

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<Header> items_;
};

bool iequals(std::string_view a, std::string_view b);

// Typed request-local values that a layer attaches for the handlers (the console user of a request, for
// instance). Inserting a value of a type replaces the earlier one.
class Extensions {
 public:
  template <class T>
  void insert(T value) {
    for (auto& [type, v] : items_) {
      if (type == typeid(T)) {
        v = std::move(value);
        return;
      }
    }
    items_.emplace_back(typeid(T), std::move(value));
  }
  template <class T>
  const T* get() const {
    for (const auto& [type, v] : items_) {
      if (type == typeid(T)) return std::any_cast<T>(&v);
    }
    return nullptr;
  }

 private:
  std::vector<std::pair<std::type_index, std::any>> items_;
};

struct Request {
  std::string method;  // as sent ("GET", "POST" ...); compared exactly
  std::string path;    // the path of the target, still percent-encoded; "/" at least
  std::string query;   // the raw query after "?", still encoded; empty when none
  Headers headers;
  std::string body;    // the body bytes as far as they were read
  // True when the transport stopped reading the body because it passed its own limit; `body` is then
  // incomplete. Readers treat it like a body over `body_limit`.
  bool body_over_limit = false;
  // The largest body a reader of this request accepts, in bytes; set by the body-limit layer.
  std::size_t body_limit = static_cast<std::size_t>(-1);
  // The body's whole length, when the transport knows it: its announced length (Content-Length), else, for a body
  // read to its end, the bytes it brought. A body over the limit keeps only its first `body_limit` bytes; a chunked
  // one is still read to its end (its bytes past the limit counted, not kept), so an answer may name its size.
  std::optional<std::uint64_t> body_length;
  // Where a reader of the body takes the memory of what it builds from (json::from_json_text): the request's hold on
  // the server's body budget, which keeps it with the body until the request is answered. Set by the transport,
  // valid while the request is served; none outside a server (every reader then builds unbounded).
  json::BuildRoom* build_room = nullptr;
  // For the new owner of a connection taken over by an upgrade (which outlives this request's hold): a new hold on
  // the server's body budget for memory it builds later from what it reads, given back when the hold goes; set by
  // the transport, none outside a server.
  std::function<std::shared_ptr<json::BuildRoom>()> new_build_room;
  std::string peer;  // the remote address as text ("127.0.0.1"); empty when unknown
  // The uid that owns the peer's socket, for a peer on this machine (see peers/uid.hpp); unset or none when unknown.
  std::function<std::optional<std::uint32_t>()> peer_uid;
  Extensions extensions;
  // Where the producer of a streamed answer to this request is to run: the loop the server will write the stream
  // from, which may not be the handler's (the server keeps event streams together on as few loops as their number
  // needs). Unset: the handler's own executor (see sse.hpp's producer_executor). The first call picks the loop.
  std::function<boost::asio::any_io_executor()> stream_executor;

  // Whether a reader must refuse the body as too large.
  bool body_too_large() const { return body_over_limit || body.size() > body_limit; }
};

// Chunks of a streamed answer (server-sent events): see sse.hpp.
class EventStream;
// A content coding applied chunk by chunk: see coding.hpp.
class Encoder;

struct StreamBody {
  std::shared_ptr<EventStream> source;
  // Written whenever this long passes without a chunk; zero for none.
  std::chrono::milliseconds keep_alive{0};
  std::string keep_alive_chunk;  // the exact bytes written as the keep-alive
  std::shared_ptr<Encoder> encoder;  // when set, every chunk is compressed and flushed through it
};

// An answer body: bytes (owned or shared, e.g. from a cache) or a stream of unknown length.
class Body {
 public:
  Body() = default;
  Body(std::string bytes) : owned_(std::move(bytes)) {}  // NOLINT(google-explicit-constructor)
  Body(std::shared_ptr<const std::string> shared) : shared_(std::move(shared)) {}  // NOLINT
  Body(StreamBody stream) : stream_(std::make_shared<StreamBody>(std::move(stream))) {}  // NOLINT

  bool is_stream() const { return stream_ != nullptr; }
  // The bytes of a byte body; empty for a stream.
  std::string_view bytes() const { return shared_ ? std::string_view(*shared_) : std::string_view(owned_); }
  // The length in bytes, none for a stream.
  std::optional<std::size_t> size() const {
    if (stream_) return std::nullopt;
    return bytes().size();
  }
  const StreamBody* stream() const { return stream_.get(); }
  StreamBody* stream() { return stream_.get(); }

 private:
  std::string owned_;
  std::shared_ptr<const std::string> shared_;
  std::shared_ptr<StreamBody> stream_;
};

// Takes the connection over after the answer was chosen (WebSocket routes): the transport then writes nothing
// itself and hands over the socket, the bytes it read past the request, and the request.
class UpgradeHandler {
 public:
  virtual ~UpgradeHandler() = default;
  virtual boost::asio::awaitable<void> take_over(boost::asio::ip::tcp::socket socket, std::string read_ahead,
                                                 Request request) = 0;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  Body body;
  std::shared_ptr<UpgradeHandler> upgrade;  // set only by upgrade routes
};

// An answer with no body and no headers of its own (404, 405, 204 ...).
Response empty_answer(unsigned status);
// An answer with a plain-text body ("text/plain; charset=utf-8").
Response text_answer(unsigned status, std::string text);
// An answer with a JSON body ("application/json").
Response json_answer(unsigned status, std::string json);

// The reason phrase of a status code ("Not Found"); empty when unknown.
std::string_view reason_phrase(unsigned status);

// A request's target, as its head gave it, into `req.path` ("/" at least) and `req.query` (after the first "?").
// split_target also takes the absolute form of HTTP/1.1 ("http://host/p?q" is "/p" and "q").
void split_path_and_query(std::string_view target, Request& req);
void split_target(std::string_view target, Request& req);

// Where one field of an HTTP/2 request's head goes: ":method" and ":path" to `req`, ":authority" to `authority`,
// other pseudo-fields nowhere, "cookie" crumbs joined into `cookies` with "; ", every other field to the headers.
void take_http2_field(std::string_view name, std::string_view value, Request& req,
                      std::optional<std::string>& authority, std::string& cookies);

// Whether every byte of a header value is visible ASCII (0x20-0x7E) or a tab: the readable values that the
// hub's checks look at.
bool visible_ascii(std::string_view value);

// Whether a proxy relayed the request for someone else: it carries cf-connecting-ip (the tunnel), Forwarded or
// X-Forwarded-For. Such a request is never the owner's at this machine, though its peer may be.
bool relayed_by_proxy(const Headers& headers);

}  // namespace tavrel::adapters::http
