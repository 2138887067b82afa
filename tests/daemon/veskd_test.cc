// The veskd program end to end, inside the test sandbox (its pid file and socket are fixed paths).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <thread>

#include "daemon/socket.h"
#include "support/socket_client.h"
#include "support/veskd_process.h"
#include "util/files.h"
#include "util/process.h"
#include "util/version.h"

// Passed to posix_spawn so the daemon inherits this process's environment, including variables set
// just before the spawn.
extern char** environ;

namespace vesk {
namespace {

using testing::kVeskd;

process::Completed Veskd(std::vector<std::string> args) {
  return testing::RunProgram(kVeskd, std::move(args));
}

process::Completed Sh(const std::string& script) {
  return testing::RunProgram("/bin/sh", {"-c", script});
}

// Lines of the daemon's output that the heartbeat printed, in order.
std::vector<std::string> HealthLines() {
  // A heartbeat line begins with the 9 bytes {"time":". Only lines already ended by a newline are
  // taken, so a half-written line is never returned.
  std::vector<std::string> lines;
  const std::string out = files::Read("/var/run/veskd.out").value_or("");
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    if (out.compare(at, 9, "{\"time\":\"") == 0) lines.push_back(out.substr(at, nl - at));
  }
  return lines;
}

// Waits for a health line after the first `after` ones whose values past the time are `values`;
// returns the last line seen when none comes.
std::string AwaitHealth(std::size_t after, const std::string& values) {
  // Polls for up to 300 × 20 ms = 6 s. substr(18) drops {"time":" (9 bytes), HH:MM:SS (8) and the
  // closing quote (1), leaving ,"bridge":…. The last line seen is returned so that a failed check
  // shows what the heartbeat actually printed.
  std::string last;
  for (int i = 0; i < 300; ++i) {
    const auto lines = HealthLines();
    for (std::size_t k = after; k < lines.size(); ++k) {
      last = lines[k];
      if (last.size() > 18 && last.substr(18) == values) return last;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return last;
}

// Each }} in the format is one literal brace, closing the object. For example, Values(200, 200,
// 200, 200, 200) gives ,"bridge":200,"ip_forward":200,"nat":200,"socket":200,"daemon":200}.
std::string Values(int bridge, int ip_forward, int nat, int socket, int daemon) {
  return fmt::format(R"(,"bridge":{},"ip_forward":{},"nat":{},"socket":{},"daemon":{}}})", bridge,
                     ip_forward, nat, socket, daemon);
}

class VeskdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
  }

  void StartDaemon(const std::string& socket) { ASSERT_TRUE(daemon_.Start(socket)); }

  testing::VeskdProcess daemon_;
};

TEST_F(VeskdTest, CommandLineErrors) {
  // The usage line goes to stdout, not stderr, and the command exits with 1.
  auto none = Veskd({});
  EXPECT_EQ(none.out, "Usage: veskd <up|down|status>\n");
  EXPECT_EQ(none.exit_code, 1);
  // The arguments after an unknown command do not appear in the message.
  auto unknown = Veskd({"restart", "now"});
  EXPECT_EQ(unknown.out, "Unknown command: restart\n");
  EXPECT_EQ(unknown.exit_code, 1);
}

TEST_F(VeskdTest, HelpAndVersionAnswerWithoutRootOrDaemon) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--help"}, "Usage: veskd <command>\n"},
      {{"-h"}, "Usage: veskd <command>\n"},
      {{"help"}, "Usage: veskd <command>\n"},
      {{"help", "down"}, "Usage: veskd down\n"},
      {{"up", "-h"}, "Usage: veskd up\n"},
      {{"status", "--help"}, "Usage: veskd status\n"},
      {{"--version"}, "veskd version " + std::string(Version()) + "\n"},
  };
  for (const auto& [args, first_line] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = Veskd(args);
    // Only each text's first line is checked. Help and version print nothing on stderr and exit
    // with 0.
    EXPECT_TRUE(r.out.starts_with(first_line)) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
  }
  // Help for up is not up: nothing was prepared.
  EXPECT_FALSE(files::Exists("/var/run/veskd.pid"));
  EXPECT_FALSE(files::Exists("/var/run/vesk.sock"));
}

TEST_F(VeskdTest, UpAsAnotherUserStopsBeforeTouchingAnything) {
  // uid 65534 with no supplementary groups, so the root check in up is reached as a plain user.
  auto r = testing::RunProgram("setpriv",
                               {"--reuid=65534", "--regid=65534", "--clear-groups", kVeskd, "up"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: veskd up must run as root: sudo veskd up\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(files::Exists("/var/run/veskd.pid"));
}

TEST_F(VeskdTest, UpStatusDownLifecycle) {
  StartDaemon("/var/run/vesk.sock");
  // An exact comparison: the pid file holds the number with no trailing newline.
  EXPECT_EQ(files::Read("/var/run/veskd.pid").value(), std::to_string(daemon_.pid()));
  EXPECT_EQ(testing::Exchange("/var/run/vesk.sock", R"({"op":"PS"})"), "No live containers.\n");

  auto status = Veskd({"status"});
  EXPECT_EQ(status.out, "OK\n");
  EXPECT_EQ(status.exit_code, 0);

  auto down = Veskd({"down"});
  EXPECT_EQ(down.out + down.err, "");
  EXPECT_EQ(down.exit_code, 0);
  const int wstatus = daemon_.Wait();
  // down stops the daemon with SIGTERM, and the daemon removes its socket and pid file as it ends.
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM);
  EXPECT_FALSE(files::Exists("/var/run/vesk.sock"));
  EXPECT_FALSE(files::Exists("/var/run/veskd.pid"));
  // The group warning is expected because the sandbox's /etc/group has no vesk entry.
  EXPECT_EQ(files::Read("/var/run/veskd.out").value(),
            "veskd version " VESK_PROJECT_VERSION
            "\n"
            "Networks are ready\n"
            "Vesk daemon starting...\n"
            "warning: group \"vesk\" does not exist; only root can use the socket\n"
            "  groupadd vesk && usermod -aG vesk <your-user>\n"
            "  then open a new login so the group is applied\n"
            "Daemon ready\n");

  auto again = Veskd({"down"});
  // With no pid file left, a second down fails instead of doing nothing.
  EXPECT_EQ(again.err, "Error: read pid: open /var/run/veskd.pid: no such file or directory\n");
  EXPECT_EQ(again.exit_code, 1);
}

TEST_F(VeskdTest, StatusFailures) {
  auto missing = Veskd({"status"});
  EXPECT_EQ(missing.out, "FAIL\n");
  EXPECT_EQ(missing.err,
            "Error: error dialing socket: dial unix /var/run/vesk.sock: connect: no such file or "
            "directory\n");
  EXPECT_EQ(missing.exit_code, 1);

  // The answer must be exactly "ok": a line end after it is a failure.
  auto listener = daemon::sockCreate("/var/run/vesk.sock");
  ASSERT_TRUE(listener);
  std::thread fake([&] {
    Fd conn(accept(listener->get(), nullptr, nullptr));
    char buf[64];
    (void)!read(conn.get(), buf, sizeof buf);
    (void)!write(conn.get(), "ok\n", 3);
  });
  auto wrong = Veskd({"status"});
  fake.join();
  EXPECT_EQ(wrong.out, "FAIL\n");
  // The error repeats the response as received, newline included, and then ends its own line.
  EXPECT_EQ(wrong.err, "Error: error sending status OK: response: ok\n\n");
  EXPECT_EQ(wrong.exit_code, 1);
}

TEST_F(VeskdTest, DownNeverSignalsAStrangerWithAReusedPid) {
  pid_t stranger = -1;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
  // A live process that is not veskd, whose pid is written into the pid file.
  ASSERT_EQ(posix_spawnp(&stranger, "sleep", nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(files::Write("/var/run/veskd.pid", std::to_string(stranger) + "\n"));
  ASSERT_TRUE(files::Write("/var/run/vesk.sock", ""));

  auto down = Veskd({"down"});
  EXPECT_EQ(down.err, "Error: stop daemon: process " + std::to_string(stranger) +
                          " is not veskd (socket and pid file kept)\n");
  EXPECT_EQ(down.exit_code, 1);
  // With WNOHANG, 0 means the stranger has not exited, so down sent it no signal.
  EXPECT_EQ(waitpid(stranger, nullptr, WNOHANG), 0) << "the stranger must still run";
  // A live process that is not recognised may be a daemon after all: its files stay.
  EXPECT_TRUE(files::Exists("/var/run/veskd.pid"));
  EXPECT_TRUE(files::Exists("/var/run/vesk.sock"));
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);

  // Numbers that address process groups or no process at all are never signalled.
  const struct {
    std::string content, err;
  } files_and_errors[] = {
      {"12ab", "parse pid: strconv.Atoi: parsing \"12ab\": invalid syntax"},
      {"1\t2", "parse pid: strconv.Atoi: parsing \"1\\t2\": invalid syntax"},
      {"99999999999999999999",
       "parse pid: strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      {"0", "stop daemon: invalid pid 0"},
      {" -1\n", "stop daemon: invalid pid -1"},
      {"4294967297", "stop daemon: invalid pid 4294967297"},
      {"4194304", "stop daemon: no such process"},
  };
  // Each content that cannot name a single live process is refused, and the pid file is removed. 0
  // and -1 would address a process group or every process with kill. 4294967297 is 2^32 + 1, which
  // would become 1 if cut to 32 bits. 4194304 is above any pid Linux assigns, so no process has
  // it.
  for (const auto& c : files_and_errors) {
    ASSERT_TRUE(files::Write("/var/run/veskd.pid", c.content));
    auto refused = Veskd({"down"});
    EXPECT_EQ(refused.err, "Error: " + c.err + "\n") << c.content;
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_FALSE(files::Exists("/var/run/veskd.pid"));
  }
}

TEST_F(VeskdTest, DownStopsADaemonWhoseProgramWasReplaced) {
  // An update installs a new veskd over the running one; down with the new program must still
  // stop the old daemon.
  const std::string program = "/var/run/vesk/veskd";
  // The daemon runs from a copy, so that copy can be replaced while the daemon runs.
  ASSERT_EQ(Sh("cp " + kVeskd + " " + program).exit_code, 0);
  setenv("VESK_DNS_UPSTREAM", "127.0.0.1:9", 0);
  pid_t old = -1;
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("up"), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The daemon's stdout goes to the same file that StartDaemon-started daemons use.
  posix_spawn_file_actions_addopen(&fa, 1, "/var/run/veskd.out", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(posix_spawn(&old, program.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  std::shared_ptr<void> reap(nullptr, [&old](void*) {
    // old is set to -1 once the test reaps the daemon, so this deleter only kills a daemon still
    // running.
    if (old > 0) kill(old, SIGKILL), waitpid(old, nullptr, 0);
  });
  // Waits up to 5 s for the new daemon to answer ping.
  for (int i = 0; i < 500 && testing::Exchange("/var/run/vesk.sock", "ping") != "pong"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // mv renames a fresh copy over the path, so the running daemon's executable is no longer the
  // file at that path.
  ASSERT_EQ(
      Sh("cp " + kVeskd + " " + program + ".new && mv " + program + ".new " + program).exit_code,
      0);

  auto down = testing::RunProgram(program, {"down"});
  EXPECT_EQ(down.err, "");
  EXPECT_EQ(down.exit_code, 0);
  int wstatus = 0;
  ASSERT_EQ(waitpid(old, &wstatus, 0), old);
  old = -1;
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM);
}

TEST_F(VeskdTest, DownFromAnotherCopyOfTheProgramStopsTheDaemon) {
  // A build tree's veskd against the installed one: another file with the same content, and one
  // by another name (so only the socket it holds tells the daemon apart).
  const struct {
    std::string daemon_program, down_program;
  } cases[] = {
      {kVeskd, "/var/run/vesk/copy/veskd"},
      {"/var/run/vesk/copy/vesk-daemon", kVeskd},
  };
  ASSERT_TRUE(files::MkdirAll("/var/run/vesk/copy"));
  for (const auto& c : cases) {
    for (const auto& program : {c.daemon_program, c.down_program}) {
      // kVeskd already exists; only the other name in each pair needs a copy.
      if (program != kVeskd) {
        ASSERT_EQ(Sh("cp " + kVeskd + " " + program).exit_code, 0);
      }
    }
    setenv("VESK_DNS_UPSTREAM", "127.0.0.1:9", 0);
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>(c.daemon_program.c_str()), const_cast<char*>("up"), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/var/run/veskd.out", O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(posix_spawn(&pid, c.daemon_program.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    std::shared_ptr<void> reap(nullptr, [&pid](void*) {
      if (pid > 0) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    });
    for (int i = 0; i < 500 && testing::Exchange("/var/run/vesk.sock", "ping") != "pong"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));

    auto down = testing::RunProgram(c.down_program, {"down"});
    EXPECT_EQ(down.err, "") << c.daemon_program << " stopped by " << c.down_program;
    EXPECT_EQ(down.exit_code, 0);
    int wstatus = 0;
    pid_t ended = 0;
    // down is not expected to wait for the daemon, so the test polls for up to 5 s until it has
    // ended.
    for (int i = 0; i < 500 && ended == 0; ++i) {
      ended = waitpid(pid, &wstatus, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(ended, pid) << "the daemon still runs";
    pid = -1;
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM);
    EXPECT_FALSE(files::Exists("/var/run/vesk.sock"));
    EXPECT_FALSE(files::Exists("/var/run/veskd.pid"));
  }
}

TEST_F(VeskdTest, HeartbeatReportsEachCheckAsItBreaks) {
  // The variable is set only while the daemon is started, so only the daemon inherits the 50 ms
  // interval.
  ASSERT_EQ(setenv("VESK_HEARTBEAT_MS", "50", 1), 0);
  StartDaemon("/var/run/vesk.sock");
  unsetenv("VESK_HEARTBEAT_MS");
  const std::string healthy = AwaitHealth(0, Values(200, 200, 200, 200, 200));
  EXPECT_TRUE(std::regex_match(healthy, std::regex(R"(\{"time":"([01]\d|2[0-3]):[0-5]\d:[0-5]\d",)"
                                                   R"("bridge":200,.*\})")))
      << healthy;

  // Each break is kept while the next one is made, so every line shows all of them so far.
  struct Break {
    const char* what;
    std::string script;
    std::string values;
  };
  // Removing the socket file turns both socket and daemon to 500 in one step.
  const Break breaks[] = {
      {"bridge deleted", "ip link del vesk0", Values(500, 200, 200, 200, 200)},
      {"forwarding off", "echo 0 > /proc/sys/net/ipv4/ip_forward", Values(500, 500, 200, 200, 200)},
      {"OUTPUT jump gone", "iptables -t nat -D OUTPUT -j VESK", Values(500, 500, 500, 200, 200)},
      {"socket file gone", "rm /var/run/vesk.sock", Values(500, 500, 500, 500, 500)},
  };
  for (const auto& b : breaks) {
    // Counted before the break, so AwaitHealth looks only at lines printed after it.
    const std::size_t seen = HealthLines().size();
    ASSERT_EQ(Sh(b.script).exit_code, 0) << b.what;
    EXPECT_EQ(AwaitHealth(seen, b.values).substr(18), b.values) << b.what;
  }
}

TEST_F(VeskdTest, SocketGroupFromADirectoryService) {
  // The group vesk exists only in the system's group database (a directory service here played
  // by a name service module), not in /etc/group.
  ASSERT_EQ(files::Read("/etc/group").value_or("").find("\nvesk:"), std::string::npos);
  ASSERT_TRUE(files::Write("/var/run/nsswitch.conf",
                           "passwd: files\ngroup: vesktest files\nhosts: files\n"));
  ASSERT_EQ(mount("/var/run/nsswitch.conf", "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr), 0);
  // LD_LIBRARY_PATH lets the name service switch find the module that VESK_NSS_TEST_DIR holds. It
  // is unset again once the daemon has inherited it.
  ASSERT_EQ(setenv("LD_LIBRARY_PATH", VESK_NSS_TEST_DIR, 1), 0);
  StartDaemon("/var/run/vesk.sock");
  unsetenv("LD_LIBRARY_PATH");
  struct stat st {};
  ASSERT_EQ(stat("/var/run/vesk.sock", &st), 0);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(files::Read("/var/run/veskd.out").value_or("").find("warning: group"),
            std::string::npos);
}

TEST_F(VeskdTest, DefaultHeartbeatWaitsFiveSecondsBeforeTheFirstLine) {
  StartDaemon("/var/run/vesk.sock");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // 300 ms is well under the five-second default, so no heartbeat line may exist yet.
  EXPECT_TRUE(HealthLines().empty());
}

TEST_F(VeskdTest, SecondUpWhileADaemonRunsIsRefusedBeforeAnyStep) {
  StartDaemon("/var/run/vesk.sock");
  const std::string refusal = fmt::format(
      "Error: veskd is already running (pid {}); stop it with 'veskd down' first\n", daemon_.pid());
  // What a start would change, changed back: forwarding off, the nat chain and the default
  // bridge gone. A refused start puts none of them back.
  ASSERT_TRUE(files::Write("/proc/sys/net/ipv4/ip_forward", "0\n"));
  // Each command must succeed, so the chain fails if any of these pieces was already absent.
  ASSERT_EQ(Sh("iptables -t nat -D PREROUTING -j VESK && iptables -t nat -D OUTPUT -j VESK && "
               "iptables -t nat -F VESK && iptables -t nat -X VESK && ip link del vesk0")
                .exit_code,
            0);
  const auto unchanged = [] {
    EXPECT_EQ(files::Read("/proc/sys/net/ipv4/ip_forward").value(), "0\n");
    EXPECT_NE(Sh("iptables -t nat -S VESK").exit_code, 0);
    EXPECT_NE(Sh("ip link show vesk0").exit_code, 0);
  };
  // The running daemon answers on its socket, which names its pid.
  auto second = Veskd({"up"});
  EXPECT_EQ(second.err, refusal);
  // The version line comes before the refusal, so stdout still has it.
  EXPECT_EQ(second.out, "veskd version " VESK_PROJECT_VERSION "\n");
  EXPECT_EQ(second.exit_code, 1);
  unchanged();
  EXPECT_EQ(files::Read("/var/run/veskd.pid").value(), std::to_string(daemon_.pid()));
  EXPECT_EQ(Veskd({"status"}).out, "OK\n");

  // A daemon that does not answer on the socket (its file gone here; busy, or not yet listening
  // in its start-up) is still known by the live veskd its pid file names.
  ASSERT_EQ(unlink("/var/run/vesk.sock"), 0);
  // With the socket gone, the refusal can come only from the pid file naming a live veskd.
  auto third = Veskd({"up"});
  EXPECT_EQ(third.err, refusal);
  EXPECT_EQ(third.exit_code, 1);
  unchanged();
  EXPECT_EQ(files::Read("/var/run/veskd.pid").value(), std::to_string(daemon_.pid()));
}

TEST_F(VeskdTest, UpAfterACrashTakesOverPidFileAndSocket) {
  StartDaemon("/var/run/vesk.sock");
  // Kill leaves the stale socket and pid file in place, as a crash would.
  daemon_.Kill();  // no clean-up at all: a stale socket and pid file stay behind
  ASSERT_TRUE(files::Exists("/var/run/vesk.sock"));
  // The pid may have gone to another live process since: that one is no daemon.
  ASSERT_TRUE(files::Write("/var/run/veskd.pid", std::to_string(getpid())));
  testing::VeskdProcess second;
  ASSERT_TRUE(second.Start("/var/run/vesk.sock", "/var/run/veskd2.out"));
  // The takeover rewrites the pid file with the second daemon's pid.
  EXPECT_EQ(files::Read("/var/run/veskd.pid").value(), std::to_string(second.pid()));
  EXPECT_TRUE(files::Read("/var/run/veskd2.out")
                  .value()
                  .starts_with("veskd version " VESK_PROJECT_VERSION "\nNetworks are ready\n"));
  EXPECT_EQ(Veskd({"status"}).out, "OK\n");
  EXPECT_EQ(Veskd({"down"}).exit_code, 0);
  const int wstatus = second.Wait();
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM);
}

TEST_F(VeskdTest, SocketEnvironmentMovesEverything) {
  // status and down below find the daemon through the same variable, with no path given on their
  // command line.
  ASSERT_EQ(setenv("VESK_SOCKET", "/var/run/vesk/alt.sock", 1), 0);
  StartDaemon("/var/run/vesk/alt.sock");
  EXPECT_FALSE(files::Exists("/var/run/vesk.sock"));
  EXPECT_EQ(Veskd({"status"}).out, "OK\n");
  EXPECT_EQ(Veskd({"down"}).exit_code, 0);
  EXPECT_FALSE(files::Exists("/var/run/vesk/alt.sock"));
  // An empty value falls back to /var/run/vesk.sock, which no longer exists, so status fails
  // there.
  ASSERT_EQ(setenv("VESK_SOCKET", "", 1), 0);  // set but empty means the default
  EXPECT_EQ(Veskd({"status"}).err,
            "Error: error dialing socket: dial unix /var/run/vesk.sock: connect: no such file or "
            "directory\n");
  unsetenv("VESK_SOCKET");
}

}  // namespace
}  // namespace vesk
