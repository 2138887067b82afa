/*
 * Tests the client's call against a fake daemon on a temporary socket that VESK_SOCKET points the
 * client to. The daemon's handler writes its reply in pieces and can block on WatchedStream until
 * the client has shown a given text, which proves that a live console prints whole lines before
 * the reply ends. The tests also check that a "VESK" line becomes the returned error, and that a
 * failed read keeps only what a terminal had already shown.
 */
#include "client/call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "fake_daemon.h"
#include "support/temp_dir.h"

namespace vesk::client {
namespace {

using testing::FakeDaemon;

// Standard output that a daemon thread can watch, to prove a line was shown before the reply
// ended.
class WatchedStream final : public Stream {
 public:
  // Notifies under the lock, so a thread waiting in AwaitText checks the text after every append.
  void Write(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_.append(text);
    changed_.notify_all();
  }
  // Waits up to ten seconds for the whole text to equal want, not merely contain it, and returns
  // false on timeout; the caller must name every byte shown so far.
  bool AwaitText(const std::string& want) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return text_ == want; });
  }
  std::string str() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
};

class CallTest : public ::testing::Test {
 protected:
  // Set per test, so call dials this test's fake daemon and not a real one.
  void SetUp() override { ::setenv("VESK_SOCKET", socket_.c_str(), 1); }
  void TearDown() override { ::unsetenv("VESK_SOCKET"); }

  vesk::testing::TempDir dir_;
  std::string socket_ = dir_.Join("veskd.sock");
  WatchedStream out_;
  StringStream err_;
};

TEST_F(CallTest, TerminalSeesProgressBeforeTheReplyEnds) {
  bool shown_early = false;
  FakeDaemon daemon(socket_, [&](int conn) {
    std::string request = FakeDaemon::ReadRequest(conn);
    FakeDaemon::WriteAll(conn, "\npulling layer 1\nhalf a li");
    // With "half a li" still unfinished, only the complete first line is expected to be on screen
    // yet.
    shown_early = out_.AwaitText("\npulling layer 1\n");
    // Traced against the expected output: "half a li" plus "ne\n" shows as one line, the VESK line
    // shows nothing and becomes the error "disk full", and the unterminated "done" is shown with a
    // newline added.
    FakeDaemon::WriteAll(conn, "ne\nVESK 1 disk full\r\ndone");
    return request;
  });
  Console console{out_, err_, /*live=*/true};
  const Status st = call(Request{.op = "IMAGE_PULL", .name = "alpine"}, console);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk full");
  EXPECT_EQ(daemon.Request(), R"({"op":"IMAGE_PULL","name":"alpine"})");
  EXPECT_TRUE(shown_early);
  EXPECT_EQ(out_.str(), "\npulling layer 1\nhalf a line\ndone\n");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(CallTest, ReadErrorKeepsOnlyWhatATerminalAlreadyShowed) {
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live ? "terminal" : "pipe");
    WatchedStream out;
    // Closing with the request unread makes the client's read fail after the progress line.
    FakeDaemon daemon(socket_, [](int conn) {
      FakeDaemon::AwaitReadable(conn);
      FakeDaemon::WriteAll(conn, "step 1\npartial");
      return std::string();
    });
    Console console{out, err_, live};
    const Status st = call(Request{.op = "PS"}, console);
    daemon.Request();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "read unix @->" + socket_ + ": read: connection reset by peer");
    EXPECT_EQ(out.str(), live ? "step 1\n" : "");
    // Each loop starts a new FakeDaemon on the same path, so the old socket file is removed first.
    std::filesystem::remove(socket_);
  }
}

}  // namespace
}  // namespace vesk::client
