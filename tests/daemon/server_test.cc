// Runs inside the test sandbox: sockets owned by root, /etc/group swapped for the test.
#include "daemon/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "support/socket_client.h"
#include "util/files.h"

namespace vesk::daemon {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Every server starts on the same fixed path, and its Serve runs on its own thread. TearDown has
// to stop all servers before joining their threads, because a running Serve never lets its join
// return.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests bind-mount over /etc/group and create root-owned files, which is only allowed
    // inside the sandbox.
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
    path_ = "/var/run/vesk/test.sock";
  }
  void TearDown() override {
    for (auto& s : servers_)
      s->Stop();
    for (auto& t : threads_)
      t.join();
  }

  // The group database seen by this namespace only, with or without the group vesk.
  static void UseGroupFile(bool with_vesk) {
    // Rewrites the group file line by line, dropping any "vesk:" entry. A last line without a
    // newline is still kept, because end falls back to the text's size.
    std::string groups = files::Read("/etc/group").value();
    std::string kept;
    for (std::size_t at = 0; at < groups.size();) {
      auto end = groups.find('\n', at);
      if (end == std::string::npos) end = groups.size();
      const std::string line = groups.substr(at, end - at);
      if (!line.starts_with("vesk:")) kept += line + "\n";
      at = end + 1;
    }
    // 4242 is the group ID that SocketIsRootVeskWhenTheGroupExists expects on the socket.
    if (with_vesk) kept += "vesk:x:4242:\n";
    ASSERT_TRUE(files::Write("/var/run/group", kept));
    // The bind mount swaps /etc/group only for this mount namespace, leaving the host's file as it
    // was.
    ASSERT_EQ(mount("/var/run/group", "/etc/group", nullptr, MS_BIND, nullptr), 0);
  }

  // A failed Start is an EXPECT rather than an ASSERT, so the Server is still stored and TearDown
  // still calls Stop on it.
  Server& StartServer(Routes routes = DefaultRoutes(), milliseconds timeout = milliseconds(30000)) {
    ServerOptions opts;
    opts.socket_path = path_;
    opts.routes = std::move(routes);
    opts.read_timeout = timeout;
    opts.log = &log_;
    // servers_ holds unique_ptrs, so the reference returned and the one captured by the thread
    // stay valid when the vector grows.
    servers_.push_back(std::make_unique<Server>(std::move(opts)));
    Server& s = *servers_.back();
    auto started = s.Start();
    EXPECT_TRUE(started) << started.error().message();
    threads_.emplace_back([&s] { s.Serve(); });
    return s;
  }

  std::string path_;
  StringStream log_;
  std::vector<std::unique_ptr<Server>> servers_;
  std::vector<std::thread> threads_;
};

TEST_F(ServerTest, SocketIsRootVeskWhenTheGroupExists) {
  UseGroupFile(true);
  StartServer();
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 4242u);
  // 0660 lets root and the group read and write the socket; others get nothing.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(log_.str(), "Vesk daemon starting...\nDaemon ready\n");
  EXPECT_EQ(testing::Exchange(path_, "ping\n"), "pong");
}

TEST_F(ServerTest, SocketIsRootRootWithAWarningWithoutTheGroup) {
  UseGroupFile(false);
  StartServer();
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(log_.str(),
            "Vesk daemon starting...\n"
            "warning: group \"vesk\" does not exist; only root can use the socket\n"
            "  groupadd vesk && usermod -aG vesk <your-user>\n"
            "  then open a new login so the group is applied\n"
            "Daemon ready\n");
}

// A stale regular file at the path must not stop Start from binding there.
TEST_F(ServerTest, StartReplacesWhateverIsAtThePath) {
  ASSERT_TRUE(files::Write(path_, "stale regular file"));
  StartServer();
  EXPECT_EQ(testing::Exchange(path_, "status"), "ok");

  // A second daemon takes the path over; the first one's listener is no longer reachable.
  Routes second;
  second.ops["WHO"] = {[](Stream& out, const daemonAction&) -> vesk::Status {
                         out.Write("second\n");
                         return {};
                       },
                       {}};
  StartServer(second);
  // WHO exists only in the second server's routes, so the reply "second\n" shows the connection
  // reached the new listener.
  EXPECT_EQ(testing::Exchange(path_, R"({"op":"WHO"})"), "second\n");
}

TEST_F(ServerTest, StartFailsWhenTheSocketCannotBeMade) {
  // The missing directory makes bind fail, and the message carries the whole chain of context down
  // to the system error.
  path_ = "/var/run/vesk/missing-dir/test.sock";
  ServerOptions opts;
  opts.socket_path = path_;
  opts.log = &log_;
  Server s(std::move(opts));
  auto started = s.Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "failed to create socket: listen unix " + path_ + ": bind: no such file or directory");
  EXPECT_EQ(log_.str(),
            "Vesk daemon starting...\nSocket error: " + started.error().message() + "\n");
}

// SLOW spins until release is set, while twenty FAST exchanges and a silent connection are in
// flight. All of them finishing shows that connections do not wait on each other. The 200 ms read
// timeout bounds how long the silent client stays open.
TEST_F(ServerTest, SlowHandlerDoesNotDelayOthers) {
  std::atomic<bool> release{false};
  Routes routes;
  routes.ops["SLOW"] = {[&release](Stream& out, const daemonAction&) -> vesk::Status {
                          while (!release.load())
                            std::this_thread::sleep_for(milliseconds(5));
                          out.Write("slow done\n");
                          return {};
                        },
                        {}};
  routes.ops["FAST"] = {[](Stream& out, const daemonAction&) -> vesk::Status {
                          out.Write("fast\n");
                          return {};
                        },
                        {}};
  StartServer(routes, milliseconds(200));
  // A silent client and a slow request are both in flight while others are served.
  Fd silent = testing::Connect(path_);
  std::string slow_reply;
  std::thread slow([&] { slow_reply = testing::Exchange(path_, R"({"op":"SLOW"})"); });
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(testing::Exchange(path_, R"({"op":"FAST"})"), "fast\n");
  release = true;
  slow.join();
  EXPECT_EQ(slow_reply, "slow done\n");
  // The silent client is dropped once its deadline passes.
  char c;
  // read blocks until the server closes the silent connection at its deadline, and then returns 0.
  EXPECT_EQ(read(silent.get(), &c, 1), 0);
}

// Remembers the socket file's mode at the moment the group warning is written: the socket then
// exists but has not been given its owner and mode yet.
class ModeAtWarning final : public Stream {
 public:
  explicit ModeAtWarning(std::string path) : path_(std::move(path)) {}
  // Every other log line is ignored. If stat fails, mode_ stays 0, and the S_ISSOCK assertion then
  // fails.
  void Write(std::string_view text) override {
    struct stat st {};
    if (text.starts_with("warning: group") && stat(path_.c_str(), &st) == 0) mode_ = st.st_mode;
  }
  mode_t mode() const { return mode_; }

 private:
  std::string path_;
  mode_t mode_ = 0;
};

TEST_F(ServerTest, SocketIsNeverOpenToOthersBeforeItsModeIsSet) {
  UseGroupFile(false);
  ModeAtWarning probe(path_);
  ServerOptions opts;
  opts.socket_path = path_;
  opts.log = &probe;
  Server s(std::move(opts));
  // With umask 0, a socket file that only inherited the umask would be open to everyone, so 0600
  // at warning time shows the server restricts the mode itself.
  const mode_t old_mask = umask(0);
  auto started = s.Start();
  umask(old_mask);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(S_ISSOCK(probe.mode()));
  EXPECT_EQ(probe.mode() & 07777, 0600u);
  EXPECT_EQ(umask(old_mask), old_mask) << "the process umask is given back";
}

// The address space the process uses now, in bytes.
rlim_t AddressSpace() {
  // Reads the kB figure after "VmSize:" (strtoull skips the padding): "VmSize:   123456 kB" gives
  // 123456 × 1024 bytes. A missing line gives 0.
  const std::string status = files::Read("/proc/self/status").value_or("");
  const auto at = status.find("VmSize:");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 7, nullptr, 10) * 1024;
}

TEST_F(ServerTest, ConnectionWithoutAThreadIsRefusedAndServingGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own mappings do not fit an address-space limit";
#endif
  UseGroupFile(true);
  const std::string log_path = "/var/run/vesk/server.log";
  // The address-space limit is set in a forked child, so the test process itself is not
  // constrained.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Fd log_fd(open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    FdStream log(log_fd.get());
    ServerOptions opts;
    opts.socket_path = path_;
    opts.log = &log;
    // An empty heartbeat means only thread creation can fail, not the heartbeat's own work.
    opts.heartbeat = [] {};
    Server s(std::move(opts));
    // No room for another thread's stack from here on.
    const rlimit tight{AddressSpace() + (1U << 20), RLIM_INFINITY};
    // _exit skips gtest and atexit handlers in the child. The codes 2 and 3 tell a setrlimit
    // failure apart from a Start failure.
    if (setrlimit(RLIMIT_AS, &tight) != 0) _exit(2);
    if (!s.Start()) _exit(3);
    s.Serve();
    _exit(0);
  }
  // The shared_ptr owns no object, but its deleter still runs on every exit from the test, ASSERT
  // failures included, killing and reaping the child.
  std::shared_ptr<void> reap(nullptr, [child](void*) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  });
  // Polls for up to 500 × 10 ms = 5 s until the child is accepting connections.
  for (int i = 0; i < 500 && !testing::Connect(path_).valid(); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  for (int i = 0; i < 3; ++i) {
    // Closed unanswered, possibly before the request was even sent.
    const std::string reply = testing::Exchange(path_, "ping");
    EXPECT_TRUE(reply.empty() || reply == "<send failed>") << reply;
    // waitpid with WNOHANG returns 0 while the child is still alive.
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0) << "the server must keep running";
  }
  const std::string log = files::Read(log_path).value_or("");
  EXPECT_NE(log.find("Warning: cannot start the heartbeat: "), std::string::npos) << log;
  EXPECT_NE(log.find("Warning: connection refused: cannot start its thread: "), std::string::npos)
      << log;
}

}  // namespace
}  // namespace vesk::daemon
