// Raw TCP connections for the client's AIM sessions: the client asks for a connection to a host
// and port, writes bytes to it, and hears about every read through "oscar" events. The bridge
// knows nothing of the protocols spoken over it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kindrell {

// How far one connection's reads may run ahead of the page: bytes raised count as out until the
// page has handled them, and the connection reads only while fewer than the limit are out. So
// a server that sends faster than the page handles fills the kernel's buffers and waits, and
// neither the host nor the page holds more than the limit of its bytes. Any thread.
class ReadWindow {
 public:
  explicit ReadWindow(std::size_t limit) : limit_(limit) {}
  // Whether the connection may read now.
  bool open() const { return out_.load() < limit_; }
  // Bytes read and raised to the page.
  void raised(std::size_t n) { out_ += n; }
  // Bytes the page has handled (or that were dropped unseen). True when this opened the window
  // again: the reader waits for exactly that.
  bool handled(std::size_t n) {
    const std::size_t before = out_.fetch_sub(n);
    return before >= limit_ && before - n < limit_;
  }
  std::size_t out() const { return out_.load(); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> out_{0};
};

// The payload of the "oscar" event.
struct OscarEvent {
  enum class Kind { open, data, closed };
  std::uint32_t id = 0;
  Kind kind = Kind::open;
  std::vector<std::uint8_t> data{};    // only with data: the bytes of one read, sent as base64
  std::optional<std::string> error{};  // only with closed, when the connection failed
  // With data: the bytes count as read ahead of the page until the last copy of this is
  // dropped, and the connection stops reading while too many are. Drop it once the page has
  // them (or nothing listens).
  std::shared_ptr<const void> unread{};
};

// The event's JSON payload, members in this order: {id, kind, data (only with data: its bytes as
// base64 text), error (only with closed, when there is one)}; absent members are left out, never
// null.
nlohmann::ordered_json oscar_payload(const OscarEvent& event);

// The same payload in two parts, as the bridge carries it: the JSON without `data`, and data's
// base64 text (empty without data), which travels beside the JSON and is put back as `data` on
// the page. Inside the JSON, every read's text was scanned and copied once more by the page's
// parser, which cost a busy connection a tenth of the page's time.
std::pair<nlohmann::ordered_json, std::string> oscar_payload_parts(const OscarEvent& event);

// Receives every event, from the connection's reader thread. Events of one id come from one
// thread, one after another; the sink must hand them on (to the main loop) in that order.
using OscarEventSink = std::function<void(OscarEvent)>;

namespace oscar_detail {
struct Table;
struct Readers;
}  // namespace oscar_detail

// The managed state behind the three commands: the table of connections that are open or being
// opened. Reader threads share it; destroying it closes every connection, and no event is raised
// after the destructor returns.
class Sockets {
 public:
  static constexpr std::size_t kMaxConnections = 16;
  static constexpr std::size_t kReadSize = 65536;
  // Bytes of one connection raised but not yet taken by the page; reading pauses beyond.
  static constexpr std::size_t kMaxReadAhead = 8 * kReadSize;
  // Bytes of one connection given to oscar_send but not yet written; beyond is an error that
  // ends the connection.
  static constexpr std::size_t kMaxUnsent = 1u << 20;
  // How long bytes may wait unsent with none of them taken by the peer: a peer that stops
  // reading fills the kernel's buffers long before the unsent limit, and is given up on after
  // this, as a blocked write would be.
  static constexpr std::chrono::milliseconds kWriteLimit{20000};

  explicit Sockets(OscarEventSink sink, std::chrono::milliseconds write_limit = kWriteLimit);
  // Closes every connection and waits for every connection's thread to end.
  ~Sockets();
  Sockets(Sockets&&) noexcept;  // the managed-state registry takes it by value
  Sockets& operator=(Sockets&&) = delete;
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;

  // Connections that are open or still being opened.
  std::size_t size() const;

 private:
  friend std::variant<std::uint32_t, std::string> oscar_connect(Sockets&, std::string_view,
                                                                std::uint16_t);
  friend std::optional<std::string> oscar_send(Sockets&, std::uint32_t,
                                               std::span<const std::uint8_t>);
  friend void oscar_close(Sockets&, std::uint32_t);
  friend void close_all_sockets(Sockets&);
  std::shared_ptr<oscar_detail::Table> table_;
  std::unique_ptr<oscar_detail::Readers> readers_;
};

// The new connection's id, given before any connecting; or the error text ("{host}:{port} isn't
// a server address", "too many connections").
std::variant<std::uint32_t, std::string> oscar_connect(Sockets& sockets, std::string_view host,
                                                       std::uint16_t port);

// Queues the bytes for the connection's thread to write, so a slow peer never blocks the caller.
// Nothing on success, else the error text ("not connected", or "send buffer full" when the
// connection already holds too many unsent bytes: that ends the connection). A failed write
// ends the connection with its error in the "closed" event; so does a write that makes no
// progress within the write limit, with the system's time-out error.
std::optional<std::string> oscar_send(Sockets& sockets, std::uint32_t id,
                                      std::span<const std::uint8_t> data);

// Shuts the connection down and forgets the id; its reader then ends without another event.
// An unknown id is fine.
void oscar_close(Sockets& sockets, std::uint32_t id);

// Closes every connection and forgets every id (the state's destructor does this too).
void close_all_sockets(Sockets& sockets);

// Unicode white space trimmed from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// An operating-system error as the client shows it: "{message} (os error {code})".
std::string os_error_text(int code);

}  // namespace kindrell
