/*
 * Tests Conn's dial, write and read against real Unix sockets, checking that every failure message
 * has the form "dial|read|write unix <address>: <call>: <cause>". Listen makes a bare listening
 * socket that never accepts, used to leave a stale socket file and to fill an accept queue;
 * FakeDaemon serves the read and write cases. Each test uses its own temporary directory, and the
 * I/O test removes the socket file between its two daemons because both bind the same path.
 */
#include "client/conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fake_daemon.h"
#include "support/temp_dir.h"

namespace vesk::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeDaemon;

// Returns an empty Fd when bind or listen fails; the socket call itself is not checked, so its
// failure shows up as a failed bind.
Fd Listen(const std::string& path, int backlog) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    return Fd();
  }
  return fd;
}

TEST(ConnDial, FailuresReadAsGoNetErrors) {
  vesk::testing::TempDir dir;
  const std::string file = dir.Join("plain");
  std::ofstream(file) << "not a socket";
  const std::string stale = dir.Join("stale.sock");
  // The returned Fd is dropped at once, closing the socket while its file stays, so connecting to
  // it is refused.
  Listen(stale, 1);  // closed at once: the file stays, nobody listens
  // sun_path holds 108 bytes including the terminating NUL, so this 108-character path cannot fit;
  // Dial must report invalid argument rather than cut it short.
  const std::string long_path = dir.path() + "/" + std::string(107 - dir.path().size(), 'x');
  ASSERT_EQ(long_path.size(), 108u);

  const std::pair<std::string, std::string> cases[] = {
      {dir.Join("missing.sock"), "connect: no such file or directory"},
      {file, "connect: connection refused"},
      {stale, "connect: connection refused"},
      {long_path, "invalid argument"},
  };
  for (const auto& [path, cause] : cases) {
    const Result<Conn> conn = Conn::Dial(path, 3s);
    ASSERT_FALSE(conn) << path;
    EXPECT_EQ(conn.error().message(), "dial unix " + path + ": " + cause);
  }
}

TEST(ConnDial, BusyDaemonFailsAtOnceInsteadOfWaiting) {
  vesk::testing::TempDir dir;
  const std::string path = dir.Join("busy.sock");
  // Backlog 0 and no accept, so dials pile up in the queue until the kernel refuses one; the loop
  // stops after at most eight more.
  Fd listener = Listen(path, 0);
  ASSERT_TRUE(listener.valid());
  // Fill the accept queue so the next connection cannot be queued.
  std::vector<Result<Conn>> queued;
  Result<Conn> conn = Conn::Dial(path, 3s);
  const auto start = std::chrono::steady_clock::now();
  // Successful connections are kept open in queued, so they keep their places in the queue.
  for (int i = 0; conn && i < 8; ++i) {
    queued.push_back(std::move(conn));
    conn = Conn::Dial(path, 3s);
  }
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(),
            "dial unix " + path + ": connect: resource temporarily unavailable");
  // Well under the 3-second dial timeout, so the refusal came at once instead of after waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(ConnIo, PeerFailuresReadAsGoNetErrors) {
  vesk::testing::TempDir dir;
  const std::string path = dir.Join("veskd.sock");

  // Closing with the request unread resets the connection once the reply is consumed.
  {
    FakeDaemon daemon(path, [](int c) {
      FakeDaemon::AwaitReadable(c);
      FakeDaemon::WriteAll(c, "partial\n");
      return std::string();
    });
    Result<Conn> conn = Conn::Dial(path, 3s);
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(conn->Write("{}"));
    // The reply is read only after the handler is done, so the daemon has written "partial\n" and
    // closed with the request still unread.
    daemon.Request();
    Result<std::string> first = conn->Read();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, "partial\n");
    // The first read returned the buffered text; this one meets the reset caused by closing with
    // unread data.
    Result<std::string> next = conn->Read();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message(), "read unix @->" + path + ": read: connection reset by peer");
  }
  std::filesystem::remove(path);

  {
    // The handler returns at once without reading, so the client's later write meets a closed peer
    // and fails with broken pipe.
    FakeDaemon daemon(path, [](int) { return std::string(); });
    Result<Conn> conn = Conn::Dial(path, 3s);
    ASSERT_TRUE(conn) << conn.error().message();
    daemon.Request();
    const Status st = conn->Write("{}");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "write unix @->" + path + ": write: broken pipe");
  }
}

TEST(ConnIo, ReadsUntilThePeerCloses) {
  vesk::testing::TempDir dir;
  const std::string path = dir.Join("veskd.sock");
  // One MiB, so the reply needs many reads and the test proves none are lost or cut short.
  const std::string big(1 << 20, 'x');  // several socket buffers' worth
  FakeDaemon daemon(path, FakeDaemon::Reply(big));
  Result<Conn> conn = Conn::Dial(path, 3s);
  ASSERT_TRUE(conn) << conn.error().message();
  const std::string request = R"({"op":"PS"})";
  ASSERT_TRUE(conn->Write(request));
  std::string reply;
  // Read returns an empty chunk at end of stream, which ends the loop; any error fails the test
  // instead.
  for (;;) {
    Result<std::string> chunk = conn->Read();
    ASSERT_TRUE(chunk) << chunk.error().message();
    if (chunk->empty()) break;
    reply += *chunk;
  }
  EXPECT_EQ(reply.size(), big.size());
  EXPECT_EQ(reply, big);
  EXPECT_EQ(daemon.Request(), request);
}

}  // namespace
}  // namespace vesk::client
