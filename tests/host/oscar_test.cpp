// The socket bridge on loopback: real sockets, real reader threads, a listener played by the test.
#include "oscar.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "shell/base64.h"

namespace kindrell {
namespace {

using namespace std::chrono_literals;
using Kind = OscarEvent::Kind;

// Long enough never to fire on a healthy machine; only there so a broken bridge fails the test
// instead of hanging it.
constexpr auto kPatience = 20s;

// Collects events as the reader threads raise them.
class Events {
 public:
  // Like a page that takes every event at once; `hold` keeps their bytes counted as unread.
  explicit Events(bool hold = false) : hold_(hold) {}

  OscarEventSink sink() {
    return [this](OscarEvent e) {
      std::lock_guard lock(mutex_);
      if (!hold_) e.unread.reset();
      events_.push_back(std::move(e));
      changed_.notify_all();
    };
  }

  // Waits for the "closed" event of `id` and gives every event of that id, in order.
  std::vector<OscarEvent> until_closed(std::uint32_t id) {
    std::unique_lock lock(mutex_);
    bool done = changed_.wait_for(lock, kPatience, [&] {
      for (auto& e : events_)
        if (e.id == id && e.kind == Kind::closed) return true;
      return false;
    });
    EXPECT_TRUE(done) << "no closed event for " << id;
    return of_locked(id);
  }

  // Waits until `id` has at least `count` events.
  void wait_for(std::uint32_t id, std::size_t count) {
    std::unique_lock lock(mutex_);
    bool done = changed_.wait_for(lock, kPatience, [&] { return of_locked(id).size() >= count; });
    EXPECT_TRUE(done) << "id " << id << " got fewer than " << count << " events";
  }

  std::vector<OscarEvent> of(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    return of_locked(id);
  }

  // The page takes the events it was holding.
  void take_all() {
    std::lock_guard lock(mutex_);
    for (auto& e : events_) e.unread.reset();
  }

  std::size_t bytes(std::uint32_t id) {
    std::size_t total = 0;
    for (const auto& e : of(id)) total += e.data.size();
    return total;
  }

 private:
  std::vector<OscarEvent> of_locked(std::uint32_t id) {
    std::vector<OscarEvent> out;
    for (auto& e : events_)
      if (e.id == id) out.push_back(e);
    return out;
  }
  bool hold_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<OscarEvent> events_;
};

// A listening socket on 127.0.0.1 at a free port.
class Listener {
 public:
  explicit Listener(int backlog = 32) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    // accept() gives up rather than hang a test whose connection never comes.
    timeval limit{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  int accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

std::uint32_t connect_ok(Sockets& sockets, std::string_view host, std::uint16_t port) {
  auto result = oscar_connect(sockets, host, port);
  if (auto* error = std::get_if<std::string>(&result)) {
    ADD_FAILURE() << "connect failed: " << *error;
    return 0;
  }
  return std::get<std::uint32_t>(result);
}

std::string connect_error(Sockets& sockets, std::string_view host, std::uint16_t port) {
  auto result = oscar_connect(sockets, host, port);
  if (auto* error = std::get_if<std::string>(&result)) return *error;
  ADD_FAILURE() << "connect to '" << host << "' was accepted";
  oscar_close(sockets, std::get<std::uint32_t>(result));
  return {};
}

void read_exactly(int fd, std::vector<std::uint8_t>& out, std::size_t n) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    ASSERT_GT(r, 0);
    got += static_cast<std::size_t>(r);
  }
}

// The page reads the members in the order id, kind, data, error.
TEST(OscarEventPayload, AbsentMembersAreLeftOutAndTheOrderKept) {
  EXPECT_EQ(oscar_payload({.id = 3, .kind = Kind::data, .data = {42, 1, 0, 255}}).dump(),
            R"({"id":3,"kind":"data","data":"KgEA/w=="})");
  EXPECT_EQ(oscar_payload({.id = 7, .kind = Kind::open}).dump(), R"({"id":7,"kind":"open"})");
  EXPECT_EQ(oscar_payload({.id = 4294967295u, .kind = Kind::closed}).dump(),
            R"({"id":4294967295,"kind":"closed"})");
  EXPECT_EQ(oscar_payload({.id = 1, .kind = Kind::closed, .error = "bad \"host\"\n"}).dump(),
            R"({"id":1,"kind":"closed","error":"bad \"host\"\n"})");
  // The bridge carries a read's text beside the JSON, not inside it.
  const auto [head, data] =
      oscar_payload_parts({.id = 3, .kind = Kind::data, .data = {42, 1, 0, 255}});
  EXPECT_EQ(head.dump(), R"({"id":3,"kind":"data"})");
  EXPECT_EQ(data, "KgEA/w==");
  EXPECT_EQ(oscar_payload_parts({.id = 7, .kind = Kind::open}).second, "");
}

// Bytes cross the bridge as base64 both ways: every length's padding, every byte value, and the
// texts that are not base64 of anything.
TEST(BridgeBytes, Base64BothWaysAndRefusals) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  const Case cases[] = {{{}, ""},
                        {{0}, "AA=="},
                        {{0xFF, 0xFE}, "//4="},
                        {{'a', 'b', 'c'}, "YWJj"},
                        {{0xFB, 0xFF, 0xBF, 0x00}, "+/+/AA=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(shell::base64_encode(c.bytes), c.text);
    EXPECT_EQ(shell::base64_decode(c.text), c.bytes) << c.text;
  }
  std::vector<std::uint8_t> all(256 * 3 + 1);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t n = 0; n <= 5; ++n) {
    const std::span<const std::uint8_t> part(all.data(), all.size() - n);
    EXPECT_EQ(shell::base64_decode(shell::base64_encode(part)),
              std::vector<std::uint8_t>(part.begin(), part.end()));
  }
  using namespace std::string_view_literals;
  for (const auto bad : {"A"sv, "AAA"sv, "AA=A"sv, "A==="sv, "===="sv, "AB=="sv, "AAB="sv,
                         "AA\n="sv, "AA-_"sv, "AA==AAAA"sv, "AAA\0"sv}) {
    EXPECT_EQ(shell::base64_decode(bad), std::nullopt) << bad;
  }
}

// The page's window on a connection: closed at the limit, opened again only by the handling
// that brings it below, which is the one the reader must be woken for.
TEST(ReadWindow, ClosesAtTheLimitAndReopensOnTheHandlingThatMakesRoom) {
  struct Step {
    bool raise;
    std::size_t n;
    bool woken;  // with a handling: whether it opened the window again
    bool open;
  };
  const Step steps[] = {{true, 60, false, true},  {true, 40, false, false}, {false, 10, true, true},
                        {true, 30, false, false}, {false, 5, false, false}, {false, 50, true, true},
                        {false, 5, false, true},  {false, 60, false, true}};
  ReadWindow window(100);
  EXPECT_TRUE(window.open());
  std::size_t out = 0;
  for (const auto& step : steps) {
    if (step.raise) {
      window.raised(step.n);
      out += step.n;
    } else {
      EXPECT_EQ(window.handled(step.n), step.woken) << out;
      out -= step.n;
    }
    EXPECT_EQ(window.open(), step.open) << out;
    EXPECT_EQ(window.out(), out);
  }
}

TEST(OscarAddress, TrimsAndChecksTheHostAndPort) {
  Events events;
  Sockets sockets(events.sink());
  std::string longest(253, 'a');
  struct Refused {
    std::string host;
    std::uint16_t port;
    std::string message;
  } refused[] = {
      {"", 5190, ":5190 isn't a server address"},
      {"   ", 5190, ":5190 isn't a server address"},
      {"a b", 5190, "a b:5190 isn't a server address"},
      {"a/b", 5190, "a/b:5190 isn't a server address"},
      {"h\xC3\xA9llo", 5190, "h\xC3\xA9llo:5190 isn't a server address"},
      {longest + "a", 5190, longest + "a:5190 isn't a server address"},
      {"localhost", 0, "localhost:0 isn't a server address"},
      // Unicode white space (a no-break space and an ideographic space) is trimmed first.
      {"\xC2\xA0 x y\xE3\x80\x80", 1, "x y:1 isn't a server address"},
  };
  for (auto& r : refused) EXPECT_EQ(connect_error(sockets, r.host, r.port), r.message);
  EXPECT_EQ(sockets.size(), 0u);

  // Refusals used no id: the first accepted connection gets 1.
  Listener listener;
  EXPECT_EQ(connect_ok(sockets, " \t127.0.0.1\xE2\x80\x83\n", listener.port()), 1u);
  EXPECT_EQ(connect_ok(sockets, longest, 1), 2u);
  EXPECT_EQ(connect_ok(sockets, "a-b_c.d:e", 1), 3u);
  for (std::uint32_t id = 1; id <= 3; ++id) oscar_close(sockets, id);
}

TEST(OscarAddress, TrimUnicodeSpace) {
  EXPECT_EQ(trim_unicode_space("  a b  "), "a b");
  EXPECT_EQ(trim_unicode_space("\xE2\x80\xA8x\xC2\x85"), "x");
  EXPECT_EQ(trim_unicode_space("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(trim_unicode_space("\xA0x\xC2"), "\xA0x\xC2");  // broken sequences are not space
  EXPECT_EQ(trim_unicode_space("\xE3\x80\x80"), "");
}

TEST(OscarBridge, OpenThenDataThenClosed) {
  Events events;
  Sockets sockets(events.sink());
  Listener listener;
  std::uint32_t id = connect_ok(sockets, "127.0.0.1", listener.port());
  int server = listener.accept();
  ASSERT_GE(server, 0);
  events.wait_for(id, 1);
  EXPECT_EQ(events.of(id)[0].kind, Kind::open);

  std::vector<std::uint8_t> hello{'*', 1, 0, 0, 0, 4, 0, 0, 0, 1};
  EXPECT_EQ(oscar_send(sockets, id, hello), std::nullopt);
  EXPECT_EQ(oscar_send(sockets, id, {}), std::nullopt);
  std::vector<std::uint8_t> got;
  read_exactly(server, got, hello.size());
  EXPECT_EQ(got, hello);

  const char reply[] = "from the server";
  ASSERT_EQ(::send(server, reply, sizeof reply - 1, 0), static_cast<ssize_t>(sizeof reply - 1));
  events.wait_for(id, 2);
  ::close(server);

  auto seen = events.until_closed(id);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].kind, Kind::open);
  EXPECT_EQ(seen[1].kind, Kind::data);
  EXPECT_EQ(std::string(seen[1].data.begin(), seen[1].data.end()), reply);
  EXPECT_EQ(seen[2].kind, Kind::closed);
  EXPECT_EQ(seen[2].error, std::nullopt);
  EXPECT_EQ(sockets.size(), 0u);
  EXPECT_EQ(oscar_send(sockets, id, hello), "not connected");
}

TEST(OscarBridge, SendBeforeOpenIsNotConnectedAndCloseOfUnknownIdIsFine) {
  Events events;
  Sockets sockets(events.sink());
  oscar_close(sockets, 12345);
  // A literal address the resolver never sees, on a port nobody listens on: the reader can't
  // have connected yet when the send comes straight after the connect.
  std::uint32_t id = connect_ok(sockets, "::1", 1);
  std::vector<std::uint8_t> bytes{1, 2, 3};
  auto error = oscar_send(sockets, id, bytes);
  EXPECT_EQ(error, "not connected");
  auto seen = events.until_closed(id);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].error, std::nullopt);  // refused, or no IPv6 on this machine
  oscar_close(sockets, id);                // already gone: still fine
}

TEST(OscarBridge, BurstArrivesWholeAndInOrder) {
  Events events;
  Sockets sockets(events.sink());
  Listener listener;
  std::uint32_t id = connect_ok(sockets, "localhost", listener.port());
  int server = listener.accept();
  ASSERT_GE(server, 0);
  std::vector<std::uint8_t> burst(2 * Sockets::kReadSize + 8192);
  for (std::size_t i = 0; i < burst.size(); ++i)
    burst[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  std::size_t sent = 0;
  while (sent < burst.size()) {
    ssize_t n = ::send(server, burst.data() + sent, burst.size() - sent, 0);
    ASSERT_GT(n, 0);
    sent += static_cast<std::size_t>(n);
  }
  ::close(server);

  auto seen = events.until_closed(id);
  ASSERT_GE(seen.size(), 5u);  // open, at least three reads of at most kReadSize, closed
  EXPECT_EQ(seen.front().kind, Kind::open);
  EXPECT_EQ(seen.back().kind, Kind::closed);
  EXPECT_EQ(seen.back().error, std::nullopt);
  std::vector<std::uint8_t> joined;
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
    ASSERT_EQ(seen[i].kind, Kind::data);
    EXPECT_GE(seen[i].data.size(), 1u);
    EXPECT_LE(seen[i].data.size(), Sockets::kReadSize);
    joined.insert(joined.end(), seen[i].data.begin(), seen[i].data.end());
  }
  EXPECT_EQ(joined, burst);
}

TEST(OscarBridge, FailuresToConnectEndWithClosedAndAReason) {
  Events events;
  Sockets sockets(events.sink());
  // A 64-letter label can't be a DNS name: the resolver refuses it without asking any server.
  std::string unresolvable = std::string(64, 'q') + ".test";
  std::uint32_t lost = connect_ok(sockets, unresolvable, 5190);

  // A port that was free a moment ago and has nobody listening.
  std::uint16_t free_port = 0;
  {
    Listener probe;
    free_port = probe.port();
  }
  std::uint32_t refused = connect_ok(sockets, "127.0.0.1", free_port);

  auto a = events.until_closed(lost);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_TRUE(a[0].error);
  EXPECT_EQ(a[0].error->rfind("couldn't find " + unresolvable + " (", 0), 0u) << *a[0].error;
  EXPECT_EQ(a[0].error->back(), ')');

  auto b = events.until_closed(refused);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].error, "Connection refused (os error 111)");
  EXPECT_EQ(sockets.size(), 0u);
}

TEST(OscarBridge, ClosedWhileConnectingRaisesNothingAndDropsTheConnection) {
  Events events;
  Sockets sockets(events.sink());
  // A listener whose accept queue is full drops new handshakes, so a connect to it waits.
  Listener listener(0);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(listener.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);

  std::uint32_t id = connect_ok(sockets, "127.0.0.1", listener.port());
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(events.of(id).empty());
  oscar_close(sockets, id);
  EXPECT_EQ(sockets.size(), 0u);

  // The close cut the wait short: the thread ends without connecting and raises nothing.
  for (int fd : fillers) ::close(fd);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(events.of(id).empty());
}

TEST(OscarBridge, SixteenConnectionsAtMostAndRefusalsUseNoId) {
  Events events;
  Sockets sockets(events.sink());
  Listener listener;
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(connect_ok(sockets, "127.0.0.1", listener.port()));
  EXPECT_EQ(ids.back(), 16u);
  EXPECT_EQ(connect_error(sockets, "127.0.0.1", listener.port()), "too many connections");
  EXPECT_EQ(sockets.size(), 16u);

  oscar_close(sockets, ids[3]);
  std::uint32_t next = connect_ok(sockets, "127.0.0.1", listener.port());
  EXPECT_EQ(next, 17u);
  EXPECT_EQ(connect_error(sockets, "127.0.0.1", listener.port()), "too many connections");

  close_all_sockets(sockets);
  EXPECT_EQ(sockets.size(), 0u);
  EXPECT_EQ(connect_ok(sockets, "127.0.0.1", listener.port()), 18u);
}

void reset(int fd) {
  // Close with a reset rather than an orderly end.
  linger hard{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

TEST(OscarBridge, APeerThatResetsEndsTheConnectionWithTheReason) {
  Events events;
  Sockets sockets(events.sink());
  Listener listener;
  std::uint32_t id = connect_ok(sockets, "127.0.0.1", listener.port());
  int server = listener.accept();
  ASSERT_GE(server, 0);
  events.wait_for(id, 1);
  reset(server);
  auto seen = events.until_closed(id);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].error, "Connection reset by peer (os error 104)");
  std::vector<std::uint8_t> bytes{1};
  EXPECT_EQ(oscar_send(sockets, id, bytes), "not connected");
}

TEST(OscarBridge, WriteToAPeerThatResetGivesAnErrorNotASignal) {
  Events events;
  Sockets sockets(events.sink());
  Listener listener;
  std::uint32_t id = connect_ok(sockets, "127.0.0.1", listener.port());
  int server = listener.accept();
  ASSERT_GE(server, 0);
  events.wait_for(id, 1);
  reset(server);

  // Keep writing until the bridge notices. Whether the write or the reader meets the reset
  // first is up to the system; a broken pipe must come back as text either way, never as
  // SIGPIPE (which would end this test program).
  std::vector<std::uint8_t> chunk(4096, 0x2A);
  std::optional<std::string> error;
  for (int i = 0; i < 1000 && !error; ++i) error = oscar_send(sockets, id, chunk);
  ASSERT_TRUE(error);
  EXPECT_TRUE(*error == "not connected" || *error == "send buffer full") << *error;
  auto seen = events.until_closed(id);
  EXPECT_EQ(seen.front().kind, Kind::open);
  EXPECT_EQ(oscar_send(sockets, id, chunk), "not connected");
}

TEST(OscarBridge, ClosingByTheClientWakesTheReaderAndRaisesNothing) {
  Events events;
  Sockets sockets(events.sink());
  Listener listener;
  std::uint32_t id = connect_ok(sockets, "127.0.0.1", listener.port());
  int server = listener.accept();
  ASSERT_GE(server, 0);
  events.wait_for(id, 1);
  oscar_close(sockets, id);
  // The server sees the end: the shutdown reached the wire, so the reader's read ended too.
  char byte;
  EXPECT_EQ(::recv(server, &byte, 1, 0), 0);
  ::close(server);
  std::this_thread::sleep_for(100ms);
  auto seen = events.of(id);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, Kind::open);
}

// A peer that only sends: what the page has not taken yet stays bounded, and reading goes on
// once the page takes it.
TEST(OscarBridge, ReadingPausesWhileThePageIsBehind) {
  Events events(/*hold=*/true);
  Sockets sockets(events.sink());
  Listener listener;
  std::uint32_t id = connect_ok(sockets, "127.0.0.1", listener.port());
  int server = listener.accept();
  ASSERT_GE(server, 0);
  std::atomic<std::size_t> sent{0};
  std::thread writer([&] {
    const std::vector<std::uint8_t> chunk(65536, 9);
    for (;;) {
      const ssize_t n = ::send(server, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  });
  events.wait_for(id, 2);
  // Far more than the limit is waiting in the kernel's buffers by now.
  while (sent.load() < 4 * Sockets::kMaxReadAhead) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  const std::size_t raised = events.bytes(id);
  EXPECT_LE(raised, Sockets::kMaxReadAhead + Sockets::kReadSize);
  EXPECT_GE(raised, Sockets::kMaxReadAhead);

  events.take_all();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (events.bytes(id) <= raised && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(events.bytes(id), raised);
  ::shutdown(server, SHUT_RDWR);
  writer.join();
  ::close(server);
  events.take_all();
}

// A peer that reads nothing: sends are queued and return at once, up to the unsent limit, whose
// overflow ends that connection with the reason.
TEST(OscarBridge, SendNeverWaitsForThePeerAndOverflowEndsTheConnection) {
  Events events;
  Sockets sockets(events.sink());
  Listener listener;
  std::uint32_t id = connect_ok(sockets, "127.0.0.1", listener.port());
  int server = listener.accept();
  ASSERT_GE(server, 0);
  events.wait_for(id, 1);
  const std::vector<std::uint8_t> chunk(64 * 1024, 1);
  std::optional<std::string> error;
  std::size_t queued = 0;
  while (!error && queued <= 64 * Sockets::kMaxUnsent) {
    error = oscar_send(sockets, id, chunk);
    if (!error) queued += chunk.size();
  }
  EXPECT_EQ(error, "send buffer full");
  EXPECT_GE(queued, Sockets::kMaxUnsent - chunk.size());
  auto seen = events.until_closed(id);
  EXPECT_EQ(seen.back().error, "send buffer full");
  EXPECT_EQ(oscar_send(sockets, id, chunk), "not connected");
  ::close(server);
}

// A peer that stops reading: once the kernel's buffers are full, bytes that wait unsent with
// none taken for the write limit end the connection with the system's time-out error, long
// before the unsent limit would.
TEST(OscarBridge, AWriteWithNoProgressWithinTheLimitEndsTheConnection) {
  Events events;
  Sockets sockets(events.sink(), 300ms);
  Listener listener;
  std::uint32_t id = connect_ok(sockets, "127.0.0.1", listener.port());
  int server = listener.accept();
  ASSERT_GE(server, 0);
  events.wait_for(id, 1);
  const std::vector<std::uint8_t> chunk(128 * 1024, 3);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::optional<std::string> refused;
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    refused = oscar_send(sockets, id, chunk);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(refused, "not connected");
  auto seen = events.until_closed(id);
  EXPECT_EQ(seen.back().error, os_error_text(ETIMEDOUT));
  ::close(server);
}

// Bytes handed over right before the client's close still reach the peer (a sign-off frame
// goes out with the close right behind it). Repeated, so the close often comes before the
// connection's thread has written them.
TEST(OscarBridge, BytesSentJustBeforeTheCloseStillGoOut) {
  Events events;
  Sockets sockets(events.sink());
  Listener listener;
  const std::vector<std::uint8_t> chunk(16 * 1024, 5);
  for (int round = 0; round < 20; ++round) {
    std::uint32_t id = connect_ok(sockets, "127.0.0.1", listener.port());
    int server = listener.accept();
    ASSERT_GE(server, 0);
    events.wait_for(id, 1);
    ASSERT_EQ(oscar_send(sockets, id, chunk), std::nullopt);
    oscar_close(sockets, id);
    std::size_t got = 0;
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      const ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(server);
    ASSERT_EQ(got, chunk.size()) << "round " << round;
  }
}

TEST(OscarBridge, DestroyingTheStateClosesEverythingQuietly) {
  Events events;
  Listener listener;
  std::uint32_t id = 0;
  int server = -1;
  {
    Sockets sockets(events.sink());
    id = connect_ok(sockets, "127.0.0.1", listener.port());
    server = listener.accept();
    ASSERT_GE(server, 0);
    events.wait_for(id, 1);
  }
  char byte;
  EXPECT_EQ(::recv(server, &byte, 1, 0), 0);
  ::close(server);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events.of(id).size(), 1u);
}

}  // namespace
}  // namespace kindrell

namespace kindrell {
namespace {

// The reader may be holding bytes it has read but not yet raised when the client closes the id;
// those must be dropped, not raised after oscar_close has returned. Repeated, with the peer
// writing all the time, so the close lands in that gap in some rounds.
TEST(OscarBridge, NoEventOnceTheClientsCloseHasReturned) {
  Events events;
  Sockets sockets(events.sink());
  Listener listener;
  const std::vector<std::uint8_t> chunk(512, 7);
  for (int round = 0; round < 60; ++round) {
    std::uint32_t id = connect_ok(sockets, "127.0.0.1", listener.port());
    int server = listener.accept();
    ASSERT_GE(server, 0);
    std::thread writer([&] {
      while (::send(server, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
    });
    events.wait_for(id, 3);
    oscar_close(sockets, id);
    const std::size_t at_close = events.of(id).size();
    ::shutdown(server, SHUT_RDWR);
    writer.join();
    ::close(server);
    std::this_thread::sleep_for(5ms);
    ASSERT_EQ(events.of(id).size(), at_close) << "an event came after the close, round " << round;
  }
}

}  // namespace
}  // namespace kindrell
