#include "oscar.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "shell/base64.h"

namespace kindrell {

namespace {

constexpr int kPlaceholder = -1;  // a slot whose connection is still being made
constexpr auto kConnectTimeout = std::chrono::seconds(15);

// A descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace

namespace oscar_detail {

// One connection as the commands and its thread share it.
struct Connection {
  int socket = kPlaceholder;  // the table's descriptor: written by its thread, shut down on close
  Fd wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};  // nudges the thread: bytes, room, close
  ReadWindow window{Sockets::kMaxReadAhead};          // raised bytes the page has not handled
  std::mutex out_mutex;
  std::string unsent;  // guarded by out_mutex
  // Since when the unsent bytes have waited with none taken (guarded by out_mutex): set when
  // bytes come to an empty buffer and whenever the peer takes some.
  std::chrono::steady_clock::time_point waiting_since{};
  bool overflowed = false;

  void nudge() const {
    const std::uint64_t one = 1;
    if (wake) (void)!::write(wake.get(), &one, sizeof one);
  }
};

// The table that the commands and the reader threads share. Readers keep it alive, so a reader
// that outlives the Sockets state still has somewhere to look its id up (and finds it gone).
struct Table {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, std::shared_ptr<Connection>> by_id;
  std::atomic<std::uint32_t> last_id{0};
  std::chrono::milliseconds write_limit{Sockets::kWriteLimit};

  // Events go out under their own lock, so that once the state is gone and the sink cleared,
  // no event can still be on its way.
  std::mutex sink_mutex;
  OscarEventSink sink;
  // Ids the client closed whose reader has not ended yet (guarded by sink_mutex, which is taken
  // after `mutex` when both are needed, never before). A reader may hold bytes it read just
  // before the close; they are dropped here, so nothing is raised for an id once its close has
  // returned.
  std::unordered_set<std::uint32_t> silenced;

  void emit_oscar(OscarEvent event) {
    std::lock_guard lock(sink_mutex);
    if (sink && !silenced.contains(event.id)) sink(std::move(event));
  }

  // The client closed these ids: their readers raise nothing more.
  void silence(std::span<const std::uint32_t> ids) {
    std::lock_guard lock(sink_mutex);
    silenced.insert(ids.begin(), ids.end());
  }

  // The id's reader has ended.
  void reader_ended(std::uint32_t id) {
    std::lock_guard lock(sink_mutex);
    silenced.erase(id);
  }

  // Removes the id (the caller holds `mutex`) and gives back its connection, if it had one.
  std::shared_ptr<Connection> forget_socket(std::uint32_t id) {
    auto it = by_id.find(id);
    if (it == by_id.end()) return nullptr;
    auto connection = std::move(it->second);
    by_id.erase(it);
    return connection;
  }

  // The id's connection while it is registered.
  std::shared_ptr<Connection> find(std::uint32_t id) {
    std::lock_guard lock(mutex);
    const auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : it->second;
  }
};

// The connections' threads, joined when the state goes. Finished ones are joined as new ones
// start, so the list stays as short as the connections in use.
struct Readers {
  struct Reader {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex;
  std::vector<Reader> list;

  void reap() {
    std::lock_guard lock(mutex);
    std::erase_if(list, [](Reader& r) {
      if (!r.done->load()) return false;
      r.thread.join();
      return true;
    });
  }
  void join_all() {
    std::vector<Reader> all;
    {
      std::lock_guard lock(mutex);
      all.swap(list);
    }
    for (auto& r : all) r.thread.join();
  }
};

}  // namespace oscar_detail

using oscar_detail::Connection;
using oscar_detail::Readers;
using oscar_detail::Table;

std::string os_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r: returns the message, which may or may not be in the buffer.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

std::pair<nlohmann::ordered_json, std::string> oscar_payload_parts(const OscarEvent& event) {
  static constexpr const char* kKinds[] = {"open", "data", "closed"};
  nlohmann::ordered_json payload = {{"id", event.id},
                                    {"kind", kKinds[static_cast<int>(event.kind)]}};
  std::string data;
  if (event.kind == OscarEvent::Kind::data) data = shell::base64_encode(event.data);
  if (event.kind == OscarEvent::Kind::closed && event.error) payload["error"] = *event.error;
  return {std::move(payload), std::move(data)};
}

nlohmann::ordered_json oscar_payload(const OscarEvent& event) {
  auto [payload, data] = oscar_payload_parts(event);
  if (event.kind == OscarEvent::Kind::data) payload["data"] = std::move(data);
  return payload;
}

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point that starts at `text[i]`; gives its length in bytes (0 when the bytes
// there are not a well-formed sequence).
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& c) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = byte(i);
  std::size_t length = b < 0x80           ? 1
                       : (b >> 5) == 0x6  ? 2
                       : (b >> 4) == 0xE  ? 3
                       : (b >> 3) == 0x1E ? 4
                                          : 0;
  if (length == 0 || i + length > text.size()) return 0;
  c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  return length;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    std::size_t length = decode_at(text, begin, c);
    if (length == 0 || !is_unicode_space(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t c = 0;
    std::size_t length = decode_at(text, start, c);
    if (length != end - start || !is_unicode_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace {

bool is_server_address(std::string_view host, std::uint16_t port) {
  if (port == 0 || host.empty() || host.size() > 253) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

struct Resolved {
  std::vector<Address> addresses;
  std::optional<std::string> error;
};

Resolved resolve(const std::string& host, std::uint16_t port) {
  Resolved out;
  // Literal addresses skip the resolver.
  Address literal;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&literal.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&literal.storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    literal.length = sizeof(sockaddr_in);
    out.addresses.push_back(literal);
    return out;
  }
  literal.storage = {};
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    literal.length = sizeof(sockaddr_in6);
    out.addresses.push_back(literal);
    return out;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? os_error_text(errno) : gai_strerror(rc);
    out.error = "couldn't find " + host + " (" + reason + ")";
    return out;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, freeaddrinfo);
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    if (ai->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(port);
    }
    out.addresses.push_back(a);
  }
  return out;
}

// A non-blocking connect and one wait of at most 15 s, which a close of the id cuts short (the
// connection's wake descriptor). The socket stays non-blocking: its thread polls it. Gives the
// socket, or the failure's text.
std::variant<Fd, std::string> connect_to(const Address& address, const Connection& connection) {
  Fd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return os_error_text(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) !=
      0) {
    // An interrupted connect goes on in the background, like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) return os_error_text(errno);
    auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::string("connection timed out");
      pollfd p[2] = {{fd.get(), POLLOUT, 0}, {connection.wake.get(), POLLIN, 0}};
      int ready = ::poll(p, 2, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return os_error_text(errno);
      if (ready == 0) return std::string("connection timed out");
      if (p[1].revents != 0 && p[0].revents == 0) {
        return std::string("closed");  // the client closed the id: nobody hears this text
      }
      break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return os_error_text(errno);
    }
    if (error != 0) return os_error_text(error);
  }
  return fd;
}

// Ends a connection: forgets the id and closes the slot's socket, then raises "closed" only when
// the id was still registered (the client did not close it first).
void finish(Table& table, std::uint32_t id, std::optional<std::string> error) {
  bool registered = false;
  {
    std::lock_guard lock(table.mutex);
    if (auto connection = table.forget_socket(id)) {
      registered = true;
      if (connection->socket != kPlaceholder) ::close(connection->socket);
    }
  }
  if (!registered) return table.reader_ended(id);
  OscarEvent event{.id = id, .kind = OscarEvent::Kind::closed};
  event.error = std::move(error);
  table.emit_oscar(std::move(event));
}

// Writes what the socket takes now from the unsent bytes; the error text when the write failed.
std::optional<std::string> write_some(int fd, Connection& connection) {
  std::lock_guard lock(connection.out_mutex);
  while (!connection.unsent.empty()) {
    const ssize_t n =
        ::send(fd, connection.unsent.data(), connection.unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      connection.unsent.erase(0, static_cast<std::size_t>(n));
      connection.waiting_since = std::chrono::steady_clock::now();
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return std::nullopt;
    } else {
      return n == 0 ? std::string("failed to write whole buffer") : os_error_text(errno);
    }
  }
  return std::nullopt;
}

// One connection's whole life, on its own thread: it connects, then waits on the socket and on
// its wake descriptor, writing what oscar_send queued and reading while the page keeps up.
void read_socket(const std::shared_ptr<Table>& table, const std::string& host, std::uint16_t port,
                 std::uint32_t id, const std::shared_ptr<Connection>& connection) {
  Resolved resolved = resolve(host, port);
  if (resolved.error) return finish(*table, id, std::move(resolved.error));

  std::string last_error = "couldn't find " + host;
  Fd connected;
  for (const Address& address : resolved.addresses) {
    auto attempt = connect_to(address, *connection);
    if (auto* fd = std::get_if<Fd>(&attempt)) {
      connected = std::move(*fd);
      break;
    }
    last_error = std::get<std::string>(attempt);
    if (!table->find(id)) break;  // closed by the client meanwhile
  }
  if (!connected) return finish(*table, id, std::move(last_error));

  int on = 1;
  ::setsockopt(connected.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  // The thread reads and writes its own descriptor; the table's one is shut down and closed by
  // the commands.
  Fd own(::fcntl(connected.get(), F_DUPFD_CLOEXEC, 0));
  if (!own) return finish(*table, id, os_error_text(errno));

  {
    std::lock_guard lock(table->mutex);
    auto it = table->by_id.find(id);
    if (it == table->by_id.end()) {
      // Closed by the client meanwhile: both descriptors close, and nothing is raised.
      return table->reader_ended(id);
    }
    it->second->socket = connected.release();
  }

  table->emit_oscar({.id = id, .kind = OscarEvent::Kind::open});
  std::vector<std::uint8_t> buffer(Sockets::kReadSize);
  std::optional<std::string> error;
  bool hung_up = false;  // seen while not reading: wait for room before reading the end
  for (;;) {
    if (!table->find(id)) break;  // closed by the client
    bool want_write = false;
    int wait_ms = -1;
    {
      std::lock_guard lock(connection->out_mutex);
      if (connection->overflowed) {
        error = "send buffer full";
        break;
      }
      want_write = !connection->unsent.empty();
      if (want_write) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            connection->waiting_since + table->write_limit - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          error = os_error_text(ETIMEDOUT);
          break;
        }
        wait_ms = static_cast<int>(left.count());
      }
    }
    const bool want_read = connection->window.open();
    short events = 0;
    if (want_read) events |= POLLIN;
    if (want_write) events |= POLLOUT;
    pollfd p[2] = {{(want_read || !hung_up) ? own.get() : -1, events, 0},
                   {connection->wake.get(), POLLIN, 0}};
    if (::poll(p, 2, wait_ms) < 0) {
      if (errno == EINTR) continue;
      error = os_error_text(errno);
      break;
    }
    if (p[1].revents & POLLIN) {
      std::uint64_t count;
      (void)!::read(connection->wake.get(), &count, sizeof count);
    }
    const short got = p[0].revents;
    if (got & POLLERR) {
      int code = 0;
      socklen_t length = sizeof code;
      ::getsockopt(own.get(), SOL_SOCKET, SO_ERROR, &code, &length);
      if (code != 0) {
        error = os_error_text(code);
        break;
      }
    }
    if (got & POLLOUT) {
      if ((error = write_some(own.get(), *connection))) break;
    }
    if (!want_read) {
      if (got & (POLLHUP | POLLERR)) hung_up = true;
      continue;
    }
    if (!(got & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::recv(own.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      OscarEvent event{.id = id, .kind = OscarEvent::Kind::data};
      event.data.assign(buffer.begin(), buffer.begin() + n);
      const auto size = static_cast<std::size_t>(n);
      connection->window.raised(size);
      // Given back when the page has handled the bytes (the event's last copy goes).
      event.unread = std::shared_ptr<const void>(nullptr, [connection, size](const void*) {
        if (connection->window.handled(size)) connection->nudge();
      });
      table->emit_oscar(std::move(event));
      continue;
    }
    if (n == 0) break;  // the peer closed, or oscar_close shut the connection down
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    error = os_error_text(errno);
    break;
  }
  finish(*table, id, std::move(error));
}

}  // namespace

Sockets::Sockets(OscarEventSink sink, std::chrono::milliseconds write_limit)
    : table_(std::make_shared<Table>()), readers_(std::make_unique<Readers>()) {
  table_->sink = std::move(sink);
  table_->write_limit = write_limit;
}

Sockets::Sockets(Sockets&&) noexcept = default;

Sockets::~Sockets() {
  if (!table_) return;  // moved from
  close_all_sockets(*this);
  // Every thread was woken by the close; none may outlive the state (nor run during the
  // program's static destructors at exit).
  readers_->join_all();
  std::lock_guard lock(table_->sink_mutex);
  table_->sink = nullptr;
}

std::size_t Sockets::size() const {
  std::lock_guard lock(table_->mutex);
  return table_->by_id.size();
}

std::variant<std::uint32_t, std::string> oscar_connect(Sockets& sockets, std::string_view host,
                                                       std::uint16_t port) {
  std::string trimmed(trim_unicode_space(host));
  if (!is_server_address(trimmed, port)) {
    return trimmed + ":" + std::to_string(port) + " isn't a server address";
  }
  sockets.readers_->reap();
  Table& table = *sockets.table_;
  auto connection = std::make_shared<Connection>();
  if (!connection->wake) return os_error_text(errno);
  std::uint32_t id = 0;
  {
    std::lock_guard lock(table.mutex);
    if (table.by_id.size() >= Sockets::kMaxConnections) return std::string("too many connections");
    id = ++table.last_id;
    table.by_id.emplace(id, connection);
  }
  try {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([table = sockets.table_, trimmed, port, id, connection, done] {
      read_socket(table, trimmed, port, id, connection);
      done->store(true);
    });
    std::lock_guard lock(sockets.readers_->mutex);
    sockets.readers_->list.push_back({std::move(thread), std::move(done)});
  } catch (const std::system_error& e) {
    // No thread to make the connection: give the slot back and say why, rather than stop the
    // whole program over one connection.
    std::lock_guard lock(table.mutex);
    table.forget_socket(id);
    return os_error_text(e.code().value());
  }
  return id;
}

std::optional<std::string> oscar_send(Sockets& sockets, std::uint32_t id,
                                      std::span<const std::uint8_t> data) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(sockets.table_->mutex);
    const auto it = sockets.table_->by_id.find(id);
    if (it == sockets.table_->by_id.end() || it->second->socket == kPlaceholder) {
      return "not connected";
    }
    connection = it->second;
  }
  {
    std::lock_guard lock(connection->out_mutex);
    if (connection->overflowed) return "not connected";
    if (connection->unsent.size() + data.size() > Sockets::kMaxUnsent) {
      connection->overflowed = true;  // its thread ends the connection with this error
      connection->nudge();
      return "send buffer full";
    }
    if (connection->unsent.empty()) connection->waiting_since = std::chrono::steady_clock::now();
    connection->unsent.append(reinterpret_cast<const char*>(data.data()), data.size());
  }
  connection->nudge();
  return std::nullopt;
}

void oscar_close(Sockets& sockets, std::uint32_t id) {
  Table& table = *sockets.table_;
  std::lock_guard lock(table.mutex);
  const auto connection = table.forget_socket(id);
  if (!connection) return;
  if (connection->socket != kPlaceholder) {
    // What was sent before the close goes first, as far as the system takes it now (a client
    // signs off with a last frame and closes at once); nothing here waits for the peer.
    (void)write_some(connection->socket, *connection);
    ::shutdown(connection->socket, SHUT_RDWR);  // ends the connection on the wire
    ::close(connection->socket);
  }
  connection->nudge();  // wakes its thread, which finds the id gone
  // Under the table's lock, so the reader can only end after this (and then clears it).
  table.silence(std::span(&id, 1));
}

void close_all_sockets(Sockets& sockets) {
  Table& table = *sockets.table_;
  std::lock_guard lock(table.mutex);
  std::vector<std::uint32_t> ids;
  for (auto& [id, connection] : table.by_id) {
    ids.push_back(id);
    connection->nudge();
    if (connection->socket == kPlaceholder) continue;
    ::shutdown(connection->socket, SHUT_RDWR);
    ::close(connection->socket);
  }
  table.by_id.clear();
  table.silence(ids);
}

}  // namespace kindrell
