// The listeners of published ports against servers on this host's loopback: bytes both ways in
// order, back-pressure against a reader that does not read, the end of each side passed on as a
// half-close, a container's release closing its connections, a target that does not answer.
#include "relay/relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "util/fd.h"

namespace vesk::relay {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A listening socket on a free loopback port.
Fd Listen(int& port) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = Loopback(0);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(fd.get(), 128), 0);
  socklen_t len = sizeof a;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A port nothing listens on (taken and let go at once).
int FreePort() {
  int port = 0;
  Listen(port);
  return port;
}

Fd Connect(int port) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in a = Loopback(port);
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  timeval limit{10, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Everything until the peer's end of data; "<error>" on a reset or a 10 s silence.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) return out;
    if (n < 0) return "<error>";
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the daemon does: a splice into a reset socket fails instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    port_ = FreePort();
  }
  void TearDown() override { Release(id_); }

  // Holds a listener on 127.0.0.1:port_ that relays to 127.0.0.1:to.
  void HoldTo(int to) { ASSERT_TRUE(Hold(id_, {"127.0.0.1", port_, "127.0.0.1", to})); }

  const std::string id_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  int port_ = 0;
};

// An echo server that reads to the client's end, then answers with all of it and closes:
// only a half-close passed on through the relay lets it answer at all.
TEST_F(RelayTest, BytesBothWaysEndingWithHalfCloses) {
  int up = 0;
  Fd server = Listen(up);
  HoldTo(up);
  const std::string data = Pattern(8 << 20);
  std::thread echo([&] {
    Fd c(accept(server.get(), nullptr, nullptr));
    const std::string got = ReadToEnd(c.get());
    SendAll(c.get(), "got " + std::to_string(got.size()) + " " + (got == data ? "same" : "diff"));
  });
  Fd client = Connect(port_);
  ASSERT_TRUE(SendAll(client.get(), data));
  ASSERT_EQ(shutdown(client.get(), SHUT_WR), 0);
  EXPECT_EQ(ReadToEnd(client.get()), "got 8388608 same");
  echo.join();
  for (int i = 0; i < 100 && Held().connections > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Held().connections, 0);
}

// A client that does not read: the relay stops reading the server once its pipe is full, so the
// server's writes block after the socket buffers and one pipe's worth, not after everything.
TEST_F(RelayTest, SlowReaderHoldsTheWriterBack) {
  int up = 0;
  Fd server = Listen(up);
  HoldTo(up);
  Fd client = Connect(port_);
  Fd c(accept(server.get(), nullptr, nullptr));
  const int small = 16384;
  setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  setsockopt(c.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string chunk(65536, 'x');
  std::size_t written = 0;
  // Non-blocking writes for a second. Kernel buffers on the way grow by themselves (up to a few
  // MiB each), but a relay that read without bound would take all 64 MiB long before.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < end && written < (64u << 20)) {
    const ssize_t n = send(c.get(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_LT(written, 24u << 20);
  // Reading now gets every byte, in order.
  c.reset();
  const std::string got = ReadToEnd(client.get());
  EXPECT_EQ(got.size(), written);
  EXPECT_EQ(got.find_first_not_of('x'), std::string::npos);
}

TEST_F(RelayTest, ServerEndingFirstAndTargetThatDoesNotAnswer) {
  int up = 0;
  Fd server = Listen(up);
  HoldTo(up);
  // The server answers and closes without reading; the client still sends after that.
  Fd client = Connect(port_);
  {
    Fd c(accept(server.get(), nullptr, nullptr));
    ASSERT_TRUE(SendAll(c.get(), "bye"));
  }
  EXPECT_EQ(ReadToEnd(client.get()), "bye");
  client.reset();

  // Nothing listens at the target: the relay's connection ends at once.
  server.reset();
  Fd refused = Connect(port_);
  EXPECT_EQ(ReadToEnd(refused.get()), "");
}

TEST_F(RelayTest, ReleaseClosesListenerAndConnectionsAndFreesThePort) {
  int up = 0;
  Fd server = Listen(up);
  HoldTo(up);
  // The port is taken while held.
  Fd other(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = Loopback(port_);
  EXPECT_NE(bind(other.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto again = Hold("another", {"127.0.0.1", port_, "127.0.0.1", up});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "listen on 127.0.0.1:" + std::to_string(port_) + ": address already in use");

  Fd client = Connect(port_);
  Fd c(accept(server.get(), nullptr, nullptr));
  ASSERT_TRUE(SendAll(client.get(), "ping"));
  char buf[4];
  ASSERT_EQ(recv(c.get(), buf, sizeof buf, MSG_WAITALL), 4);
  EXPECT_EQ(Held().listeners, 1);
  EXPECT_EQ(Held().connections, 1);

  Release(id_);
  EXPECT_EQ(Held().listeners, 0);
  EXPECT_EQ(Held().connections, 0);
  EXPECT_EQ(ReadToEnd(client.get()), "");
  EXPECT_EQ(ReadToEnd(c.get()), "");
  Fd refused(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_NE(connect(refused.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(RelayTest, ManyConnectionsAtOnceOnOneThread) {
  int up = 0;
  Fd server = Listen(up);
  HoldTo(up);
  constexpr int kClients = 50;
  std::thread echo([&] {
    std::vector<std::thread> each;
    for (int i = 0; i < kClients; ++i) {
      each.emplace_back([fd = accept(server.get(), nullptr, nullptr)] {
        Fd c(fd);
        const std::string got = ReadToEnd(c.get());
        SendAll(c.get(), got);
      });
    }
    for (auto& t : each)
      t.join();
  });
  std::vector<std::thread> clients;
  std::atomic<int> same{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Fd c = Connect(port_);
      const std::string data = Pattern(100000 + static_cast<std::size_t>(i));
      SendAll(c.get(), data);
      shutdown(c.get(), SHUT_WR);
      if (ReadToEnd(c.get()) == data) ++same;
    });
  }
  for (auto& t : clients)
    t.join();
  echo.join();
  EXPECT_EQ(same, kClients);
}

}  // namespace
}  // namespace vesk::relay
