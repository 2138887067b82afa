/*
 * Tests the control-socket router. Serve answers "ping" and "status" itself. For any other text it
 * runs before_request first, then decodes the text, looks up the op in ops and writes the reply to
 * the stream. router reads one request from a connected socket within a read deadline and passes
 * it to Serve. The fixture's routes record what they were given, so each case can check both the
 * exact reply and how many times before_request ran.
 */
#include "daemon/router.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vesk::daemon {
namespace {

// Routes with recording handlers in place of the real runtime.
class RouterTest : public ::testing::Test {
 protected:
  // Each entry of ops pairs a handler with a fixed text that is added to the reply only when the
  // handler succeeds; an empty text adds nothing.
  void SetUp() override {
    routes_.before_request = [this] { ++cleanups_; };
    // ECHO keeps the decoded action in last_, so HandlerReceivesEveryField can read back every
    // field.
    routes_.ops["ECHO"] = {[this](Stream& out, const daemonAction& a) -> vesk::Status {
                             last_ = a;
                             out.Write("progress\n");
                             return {};
                           },
                           {}};
    // DOWN writes nothing itself. Hash "1-2" gets the fixed "Container stopped\n", while hash
    // "bad" gets only the error line, so the fixed text follows success only.
    routes_.ops["DOWN"] = {[](Stream&, const daemonAction& a) -> vesk::Status {
                             if (a.Hash == "bad") return Fail(Error("container \"bad\" not found"));
                             return {};
                           },
                           "Container stopped\n"};
    // Output written before a failure stays in the reply, and the error line follows it: "step
    // 1\nVESK 1 pull: manifest unknown\n".
    routes_.ops["FAIL"] = {[](Stream& out, const daemonAction&) -> vesk::Status {
                             out.Write("step 1\n");
                             return Fail(Error("pull: manifest unknown"));
                           },
                           {}};
  }

  // Runs Serve on an in-memory stream with no socket and returns everything the route wrote.
  std::string Reply(std::string_view request) {
    StringStream out;
    Serve(request, out, routes_);
    return out.str();
  }

  Routes routes_;
  int cleanups_ = 0;
  daemonAction last_;
};

// Only ping and status skip before_request: every other request counts one cleanup, even text that
// fails to decode. "PING" is not ping, and op names match by exact case ("echo" is unknown). A
// wrong type anywhere, or two JSON values in one request, rejects the whole request, while unknown
// keys such as "extra" are ignored.
TEST_F(RouterTest, RepliesToEachRequestShape) {
  struct Case {
    std::string request, reply;
    int cleanups;
  };
  const Case cases[] = {
      {"ping", "pong", 0},
      {" \tping\r\n", "pong", 0},
      {"status", "ok", 0},
      {"PING", "VESK 1 invalid JSON\n", 1},
      {"   \n", "VESK 1 invalid JSON\n", 1},
      {"null", "VESK 1 unknown operation\n", 1},
      {"{}", "VESK 1 unknown operation\n", 1},
      {R"({"op":"echo"})", "VESK 1 unknown operation\n", 1},
      {R"({"op":"ECHO","cmd":"ls"})", "VESK 1 invalid JSON\n", 1},
      {R"({"op":"ECHO","cmd":["ls",1]})", "VESK 1 invalid JSON\n", 1},
      {R"({"op":"ECHO"} {"op":"ECHO"})", "VESK 1 invalid JSON\n", 1},
      {R"({"op":"ECHO","replace":"yes"})", "VESK 1 invalid JSON\n", 1},
      {R"({"op":"ECHO","ref":["a"]})", "VESK 1 invalid JSON\n", 1},
      {R"({"op":"ECHO","extra":{"x":[1]}})", "progress\n", 1},
      {R"({"op":"DOWN","hash":"1-2"})", "Container stopped\n", 1},
      {R"({"op":"DOWN","hash":"bad"})", "VESK 1 container \"bad\" not found\n", 1},
      {R"({"op":"FAIL"})", "step 1\nVESK 1 pull: manifest unknown\n", 1},
  };
  for (const auto& c : cases) {
    // Reset for each case, so the count belongs to that request alone.
    cleanups_ = 0;
    EXPECT_EQ(Reply(c.request), c.reply) << c.request;
    EXPECT_EQ(cleanups_, c.cleanups) << c.request;
  }
}

TEST_F(RouterTest, HandlerReceivesEveryField) {
  Reply(R"({"op":"ECHO","tty":"1","path":"/p","hash":"h","type":"daemon","name":"web",)"
        R"("cmd":["ls","-la"],"ref":"nginx:1.27","replace":true})");
  EXPECT_EQ(last_.Path, "/p");
  EXPECT_EQ(last_.Hash, "h");
  EXPECT_EQ(last_.Type, "daemon");
  EXPECT_EQ(last_.Name, "web");
  EXPECT_EQ(last_.Cmd, (std::vector<std::string>{"ls", "-la"}));
  EXPECT_EQ(last_.Ref, "nginx:1.27");
  EXPECT_TRUE(last_.Replace);
  // Without the later keys a request reads as it always did.
  EXPECT_FALSE(last_.Follow);
  // -1 is the tail value when the key is absent; the encoder treats a negative tail the same way.
  EXPECT_EQ(last_.Tail, -1);
  EXPECT_FALSE(last_.Previous);
  EXPECT_FALSE(last_.Interactive);

  Reply(R"({"op":"ECHO","follow":true,"tail":20,"previous":true,"interactive":true})");
  EXPECT_TRUE(last_.Follow);
  EXPECT_EQ(last_.Tail, 20);
  EXPECT_TRUE(last_.Previous);
  EXPECT_TRUE(last_.Interactive);
  // One mistyped later key rejects the request, even though every other field is well formed.
  EXPECT_EQ(Reply(R"({"op":"ECHO","follow":"yes"})"), "VESK 1 invalid JSON\n");
}

// The path alone fills kRequestBuffer, so with its JSON around it the request cannot fit. Cut at
// one buffer, the text is unterminated JSON. The writer has its own thread because send may block
// until the server reads; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
TEST_F(RouterTest, OversizedRequestIsCutAtOneBuffer) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Fd client(fds[0]);
  std::string big = R"({"op":"ECHO","path":")" + std::string(kRequestBuffer, 'a') + "\"}";
  std::thread writer([&] { (void)!send(client.get(), big.data(), big.size(), MSG_NOSIGNAL); });
  std::thread server([&] { router(Fd(fds[1]), routes_, std::chrono::seconds(5)); });
  writer.join();
  // Read once into 256 bytes, which is room enough for the single error line.
  std::string reply(256, '\0');
  const ssize_t n = read(client.get(), reply.data(), reply.size());
  server.join();
  ASSERT_GT(n, 0);
  reply.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(reply, "VESK 1 invalid JSON\n");
}

// After 50 ms without a request, router closes its end (it owns the Fd it was given), so read sees
// end of file. A cleanup count of zero shows before_request never ran.
TEST_F(RouterTest, SilentPeerIsDroppedWithoutReply) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Fd client(fds[0]);
  router(Fd(fds[1]), routes_, std::chrono::milliseconds(50));
  char c;
  EXPECT_EQ(read(client.get(), &c, 1), 0);  // closed, nothing written
  EXPECT_EQ(cleanups_, 0);
}

TEST_F(RouterTest, PeerThatHangsUpGetsNothing) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The client end is closed before router starts, so router reads end of file at once and has
  // nothing to handle.
  close(fds[0]);
  router(Fd(fds[1]), routes_, std::chrono::seconds(5));
  EXPECT_EQ(cleanups_, 0);
}

}  // namespace
}  // namespace vesk::daemon
