// Following and tailing logs, the logs of ended containers, and exec: in the container's root,
// working directory and environment, and as a terminal session. The real veskd and vesk in the
// test sandbox.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "e2e/runtime_fixture.h"
#include "util/fd.h"

namespace vesk {
namespace {

using std::chrono::milliseconds;
using testing::Cmd;

using testing::Background;

std::size_t Entries(const std::string& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

// The only container's ID.
std::string OnlyContainer() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/var/run/vesk/containers", ec))
    return e.path().filename().string();
  return "";
}

// The daemon's descriptors and threads at rest: the fewest seen over half a second, since a
// request just answered or a health check may still hold one of each for a moment.
std::pair<std::size_t, std::size_t> Quiet(const std::string& proc) {
  std::size_t fds = SIZE_MAX, threads = SIZE_MAX;
  for (int i = 0; i < 25; ++i) {
    fds = std::min(fds, Entries(proc + "/fd"));
    threads = std::min(threads, Entries(proc + "/task"));
    std::this_thread::sleep_for(milliseconds(20));
  }
  return {fds, threads};
}

// The PID namespace of a container, named by its init's pid file.
std::filesystem::path PidNamespaceOf(const std::string& id) {
  const std::string pid =
      files::Read(fmt::format("/var/run/vesk/containers/{}/{}.pid", id, id)).value_or("");
  std::error_code ec;
  return std::filesystem::read_symlink(fmt::format("/proc/{}/ns/pid", pid), ec);
}

// Whether a process in that PID namespace has a command line matching the pattern: processes of
// the host and of other tests' containers never count.
bool RunningIn(const std::filesystem::path& ns, const std::string& pattern) {
  const std::regex re(pattern);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    if (std::filesystem::read_symlink(entry.path() / "ns/pid", gone) != ns || gone) continue;
    std::string cmdline = files::Read(entry.path().string() + "/cmdline").value_or("");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (std::regex_search(cmdline, re)) return true;
  }
  return false;
}

bool WaitUntil(const std::function<bool()>& ok, milliseconds limit = milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

class LogsExecTest : public testing::RuntimeFixture {};

TEST_F(LogsExecTest, FollowShowsLinesWrittenLaterAndEndsWithTheContainer) {
  testing::TempDir sig;
  const std::string dir = Project(
      "follow", "USE_IMAGE busybox\nNAME follow\nVOLUME " + sig.path() +
                    ":/sig\nSTART_WITH [\"sh\", \"-c\", \"echo first; while [ ! -e /sig/go ]; "
                    "do sleep 0.05; done; echo second; exit 3\"]\n");
  ASSERT_EQ(Vesk(dir, {"up"}).exit_code, 0);
  Background follow(dir, {"logs", "-follow"});
  ASSERT_TRUE(follow.Shows("first\n"));
  ASSERT_TRUE(files::Write(sig.path() + "/go", ""));
  const process::Completed done = follow.Wait();
  EXPECT_EQ(follow.out(), "first\nsecond\n");
  EXPECT_EQ(done.exit_code, 0);

  // A followed daemon log goes on to the daemon's own lines about the end.
  const std::string quick = Project(
      "quick", "USE_IMAGE busybox\nNAME quick\nSTART_WITH [\"sh\", \"-c\", \"sleep 1; exit 4\"]\n");
  ASSERT_EQ(Vesk(quick, {"up"}).exit_code, 0);
  const auto log = Vesk(quick, {"logs", "-follow", "-type", "daemon"});
  EXPECT_NE(log.out.find("[INFO] container finished: exit status 4\n"), std::string::npos)
      << log.out;
  EXPECT_EQ(log.exit_code, 0);
  std::this_thread::sleep_for(milliseconds(200));
  ExpectNothingLeft();
}

TEST_F(LogsExecTest, TailOfALargeLogAndAFollowEndedByDown) {
  const std::string dir =
      Project("big",
              "USE_IMAGE busybox\nNAME big\nSTART_WITH [\"sh\", \"-c\", \"seq 1 100000; exec "
              "/loop.sh\"]\n");
  ASSERT_EQ(Vesk(dir, {"up"}).exit_code, 0);
  // The bytes of the numbers 1 to 100000, each with its line end.
  constexpr std::uintmax_t kAll = 9 * 2 + 90 * 3 + 900 * 4 + 9000 * 5 + 90000 * 6 + 7;
  const std::string log = "/var/run/vesk/containers/" + OnlyContainer() + "/logs/output.log";
  ASSERT_TRUE(WaitUntil([&] {
    std::error_code ec;
    return std::filesystem::file_size(log, ec) == kAll;
  }));
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"logs", "-tail", "3"}, "99998\n99999\n100000\n"},
      {{"logs", "-tail", "0"}, ""},
      {{"logs", "-name", "big", "-tail=1"}, "100000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto r = Vesk(dir, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_code, 0);
  }
  EXPECT_EQ(Vesk(dir, {"logs", "-tail", "100000"}).out.size(), kAll);
  EXPECT_EQ(Vesk(dir, {"logs", "-tail", "100001"}).out.size(), kAll);

  Background follow(dir, {"logs", "-follow", "-tail", "2"});
  ASSERT_TRUE(follow.Shows("99999\n100000\n"));
  EXPECT_EQ(Vesk(dir, {"down"}).out, "Container stopped\n");
  const process::Completed done = follow.Wait();
  EXPECT_EQ(follow.out(), "99999\n100000\n");
  EXPECT_EQ(done.exit_code, 0);
  ExpectNothingLeft();
}

TEST_F(LogsExecTest, AbandonedFollowsLeaveNothingInTheDaemon) {
  const std::string dir =
      Project("quiet", "USE_IMAGE busybox\nNAME quiet\nSTART_WITH [\"/loop.sh\"]\n");
  ASSERT_EQ(Vesk(dir, {"up"}).exit_code, 0);
  const std::string proc = "/proc/" + std::to_string(daemon_.pid());
  const auto [fds, threads] = Quiet(proc);
  {
    // Clients that go away without a word, as a user's Ctrl-C does.
    std::vector<std::unique_ptr<Background>> follows;
    for (int i = 0; i < 3; ++i) {
      follows.push_back(std::make_unique<Background>(
          dir, std::vector<std::string>{"logs", "-follow"}, milliseconds(500)));
    }
    for (auto& f : follows)
      EXPECT_NE(f->Wait().signal, 0);
  }
  EXPECT_TRUE(WaitUntil([&] {
    return Entries(proc + "/fd") == fds && Entries(proc + "/task") == threads;
  })) << Entries(proc + "/fd")
      << " descriptors, " << Entries(proc + "/task") << " threads";
  EXPECT_EQ(Vesk(dir, {"down"}).out, "Container stopped\n");
}

TEST_F(LogsExecTest, PreviousLogsOfAFailedStartACrashAndAStop) {
  const std::string fail =
      Project("fail",
              "USE_IMAGE busybox\nNAME fail\nSTART_WITH [\"sh\", \"-c\", \"echo starting; "
              "echo broken >&2; exit 3\"]\n");
  const auto up = Vesk(fail, {"up"});
  EXPECT_EQ(up.err, "process died immediately: exit status 3\n");
  const std::regex failed(
      "starting\nbroken\nContainer [0-9]+-[0-9]+ ended: process died immediately: exit status 3\n");
  const auto prev = Vesk(fail, {"logs", "-previous"});
  EXPECT_TRUE(std::regex_match(prev.out, failed)) << prev.out;
  EXPECT_EQ(prev.exit_code, 0);
  EXPECT_EQ(Vesk(projects_.path(), {"logs", "-previous", "-name", "fail"}).out, prev.out);
  EXPECT_EQ(Vesk(fail, {"logs", "-previous", "-tail", "1"}).out.substr(0, 7), "broken\n");
  const auto daemon_log = Vesk(fail, {"logs", "-previous", "-type", "daemon"});
  EXPECT_NE(daemon_log.out.find("[ERROR] process died immediately: exit status 3\n"),
            std::string::npos)
      << daemon_log.out;

  const std::string crash = Project("crash",
                                    "USE_IMAGE busybox\nNAME crash\nSTART_WITH [\"sh\", \"-c\", "
                                    "\"echo up; sleep 0.5; exit 5\"]\n");
  ASSERT_EQ(Vesk(crash, {"up"}).exit_code, 0);
  ASSERT_TRUE(WaitUntil([] { return OnlyContainer().empty(); }));
  EXPECT_TRUE(std::regex_match(Vesk(crash, {"logs", "-previous"}).out,
                               std::regex("up\nContainer [0-9]+-[0-9]+ ended: exit status 5\n")));

  const std::string stop =
      Project("stop", "USE_IMAGE busybox\nNAME stop\nSTART_WITH [\"/loop.sh\"]\n");
  ASSERT_EQ(Vesk(stop, {"up"}).exit_code, 0);
  EXPECT_EQ(Vesk(stop, {"down"}).out, "Container stopped\n");
  // The supervision words the end once it has reaped the process, after the stop returned.
  EXPECT_TRUE(WaitUntil([&] {
    return Vesk(stop, {"logs", "-previous"}).out.ends_with("ended: stopped (exit status 143)\n");
  }));

  EXPECT_EQ(Vesk(projects_.path(), {"logs", "-previous"}).err,
            "no ended containers started from path '" + projects_.path() + "'\n");

  // Retention is bounded per project; other projects keep theirs.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(Vesk(fail, {"up"}).exit_code, 1);
  int kept_fail = 0, kept = 0;
  for (const auto& e : std::filesystem::directory_iterator("/var/run/vesk/ended")) {
    ++kept;
    const std::string record = files::Read(e.path().string() + "/container.json").value_or("");
    if (record.find("\"cmd_path\": \"" + fail + "\"") != std::string::npos) ++kept_fail;
  }
  EXPECT_EQ(kept_fail, 3);
  EXPECT_EQ(kept, 5);
  ExpectNothingLeft();
}

TEST_F(LogsExecTest, RetainedLogsKeepTheEndOfALargeOutput) {
  const std::string dir =
      Project("chatty",
              "USE_IMAGE busybox\nNAME chatty\nSTART_WITH [\"sh\", \"-c\", \"seq 1 300000; "
              "sleep 0.5; exit 1\"]\n");
  ASSERT_EQ(Vesk(dir, {"up"}).exit_code, 0);
  ASSERT_TRUE(WaitUntil([] { return OnlyContainer().empty(); }));
  std::uintmax_t size = 0;
  for (const auto& e : std::filesystem::directory_iterator("/var/run/vesk/ended"))
    size = std::filesystem::file_size(e.path() / "output.log");
  // About 2 MB written; the copy holds the last whole lines within 1 MiB.
  EXPECT_LE(size, 1u << 20);
  EXPECT_GT(size, (1u << 20) - 8);
  EXPECT_TRUE(std::regex_match(Vesk(dir, {"logs", "-previous", "-tail", "2"}).out,
                               std::regex("299999\n300000\nContainer [0-9]+-[0-9]+ ended: exit "
                                          "status 1\n")));
}

class ExecTest : public testing::RuntimeFixture {
 protected:
  bool StartsDaemon() const override { return false; }
};

TEST_F(ExecTest, RunsInTheContainersDirectoryAndEnvironmentWithWaitTexts) {
  // Settings and secrets of the daemon's own environment must not reach a container.
  setenv("VESK_TEST_SECRET", "do-not-leak", 1);
  ASSERT_TRUE(daemon_.Start());
  unsetenv("VESK_TEST_SECRET");
  const std::string dir =
      Project("ex",
              "USE_IMAGE busybox\nNAME ex\nSET_WORKDIR /www\nSET_ENV GREETING=hi there\n"
              "START_WITH [\"/loop.sh\"]\n");
  ASSERT_EQ(Vesk(dir, {"up"}).exit_code, 0);
  const struct {
    std::vector<std::string> cmd;
    std::string out;
    std::string err;
  } cases[] = {
      {{"pwd"}, "/www\n", ""},
      {{"cat", "index.html"}, "hello from web\n", ""},
      // Exactly what the container's first process got.
      {{"env"},
       "PATH=/sbin:/bin:/usr/sbin:/usr/bin:/usr/local/bin\nGREETING=hi there\n"
       "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n",
       ""},
      {{"sh", "-c", "kill -IO $$"}, "", "exec: signal: I/O possible\n"},
      {{"sh", "-c", "echo out; exit 3"}, "out\n", "exec: exit status 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.cmd));
    std::vector<std::string> args = {"exec", "-name", "ex", "--"};
    args.insert(args.end(), c.cmd.begin(), c.cmd.end());
    const auto r = Vesk(dir, args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(Vesk(dir, {"down"}).out, "Container stopped\n");
  ExpectNothingLeft();
}

TEST_F(ExecTest, AChrootedDaemonEntersTheContainersRoot) {
  // The daemon runs chrooted into a copy of the whole tree; the container's mount namespace
  // then has the host's root as its own, which exec must not land in.
  const std::string root = "/var/run/vesk-chroot";
  ASSERT_TRUE(files::MkdirAll(root));
  ASSERT_EQ(Cmd({"mount", "--rbind", "/", root}), "");
  ASSERT_TRUE(
      daemon_.Start("/var/run/vesk.sock", "/var/run/veskd.out", {"/usr/sbin/chroot", root}));
  const std::string dir =
      Project("web", "USE_IMAGE busybox\nNAME web\nSTART_WITH [\"/loop.sh\"]\n");
  ASSERT_EQ(Vesk(dir, {"up"}).exit_code, 0);
  EXPECT_EQ(Vesk(dir, {"exec", "-name", "web", "--", "cat", "/www/index.html"}).out,
            "hello from web\n");
  EXPECT_EQ(Vesk(dir, {"exec", "-name", "web", "--", "cat", "/etc/resolv.conf"}).out,
            "nameserver 10.20.1.1\nnameserver 8.8.8.8\nnameserver 8.8.4.4\nsearch vesk0\n");
  EXPECT_EQ(Vesk(dir, {"down"}).out, "Container stopped\n");
  daemon_.Kill();
  (void)Cmd({"umount", "-R", "-l", root});
}

// A pseudo-terminal the test types into, as a user's terminal window.
class Terminal {
 public:
  Terminal() {
    main_ = Fd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!main_.valid() || grantpt(main_.get()) != 0 || unlockpt(main_.get()) != 0) return;
    path_ = ptsname(main_.get());
    winsize ws{};
    ws.ws_row = 40;
    ws.ws_col = 100;
    Fd side(open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (side.valid() && ioctl(side.get(), TIOCSWINSZ, &ws) == 0) {
      ok_ = tcgetattr(side.get(), &settings_) == 0;
    }
  }
  bool ok() const { return ok_; }

  /// Starts the client with this terminal as its controlling terminal and standard streams.
  pid_t Start(const std::string& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testing::kVesk};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> ptrs;
    for (auto& a : argv)
      ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      setsid();
      const int t = open(path_.c_str(), O_RDWR);
      if (t < 0 || dup2(t, 0) < 0 || dup2(t, 1) < 0 || dup2(t, 2) < 0 || chdir(dir.c_str()) != 0)
        _exit(127);
      execv(ptrs[0], ptrs.data());
      _exit(127);
    }
    return pid;
  }

  void Type(std::string_view keys) { (void)!write(main_.get(), keys.data(), keys.size()); }

  /// Resizes the window, as a user dragging it does (the client is told by SIGWINCH).
  void Resize(unsigned short rows, unsigned short cols) {
    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = cols;
    (void)ioctl(main_.get(), TIOCSWINSZ, &ws);
  }

  /// True once the screen shows `text` after what earlier calls consumed (10 s at most).
  bool Shows(const std::string& text) {
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (const auto at = seen_.find(text); at != std::string::npos) {
        seen_.erase(0, at + text.size());
        return true;
      }
      pollfd p{main_.get(), POLLIN, 0};
      if (poll(&p, 1, 50) == 1) {
        const ssize_t n = read(main_.get(), buf, sizeof buf);
        if (n > 0) seen_.append(buf, static_cast<std::size_t>(n));
      }
    }
    return false;
  }

  /// The terminal's settings are what they were before the session.
  bool Restored() {
    Fd side(open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios now{};
    return side.valid() && tcgetattr(side.get(), &now) == 0 && now.c_lflag == settings_.c_lflag &&
           now.c_iflag == settings_.c_iflag && now.c_oflag == settings_.c_oflag;
  }

  /// Types `keys` as fast as the terminal takes them while reading the screen, as a paste does,
  /// until the screen shows `text` after what earlier calls consumed; false after `limit`.
  bool Paste(std::string_view keys, const std::string& text, milliseconds limit) {
    const int fl = fcntl(main_.get(), F_GETFL);
    fcntl(main_.get(), F_SETFL, fl | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    std::size_t from = 0;
    bool found = false;
    while (!found && std::chrono::steady_clock::now() < deadline) {
      pollfd p{main_.get(), static_cast<short>(POLLIN | (keys.empty() ? 0 : POLLOUT)), 0};
      if (poll(&p, 1, 50) <= 0) continue;
      if ((p.revents & POLLOUT) != 0) {
        const ssize_t n = write(main_.get(), keys.data(), std::min<std::size_t>(keys.size(), 4096));
        if (n > 0) keys.remove_prefix(static_cast<std::size_t>(n));
      }
      if ((p.revents & POLLIN) != 0) {
        const ssize_t n = read(main_.get(), buf, sizeof buf);
        if (n > 0) seen_.append(buf, static_cast<std::size_t>(n));
      }
      if (const auto at = seen_.find(text, from); at != std::string::npos) {
        seen_.erase(0, at + text.size());
        found = true;
      } else if (seen_.size() > text.size()) {
        from = seen_.size() - text.size();
      }
    }
    fcntl(main_.get(), F_SETFL, fl);
    return found;
  }

  std::string seen() const { return seen_; }

 private:
  Fd main_;
  std::string path_;
  termios settings_{};
  bool ok_ = false;
  std::string seen_;
};

TEST_F(ExecTest, AnInteractiveShellThroughATerminal) {
  ASSERT_TRUE(daemon_.Start());
  const std::string dir =
      Project("tty", "USE_IMAGE busybox\nNAME tty\nSTART_WITH [\"/loop.sh\"]\n");
  ASSERT_EQ(Vesk(dir, {"up"}).exit_code, 0);
  Terminal term;
  ASSERT_TRUE(term.ok());
  const pid_t client = term.Start(dir, {"exec", "-it", "-name", "tty", "--", "sh"});
  ASSERT_GT(client, 0);
  // The quotes keep the typed line's echo from matching the command's output.
  term.Type("stty size; echo hel''lo\r");
  EXPECT_TRUE(term.Shows("40 100\r\nhello\r\n")) << term.seen();
  term.Resize(50, 120);
  std::this_thread::sleep_for(milliseconds(200));
  term.Type("stty size\r");
  EXPECT_TRUE(term.Shows("50 120\r\n")) << term.seen();
  // Ctrl-C ends the running command, not the session.
  term.Type("sleep 30; echo not-interrupted\r");
  std::this_thread::sleep_for(milliseconds(300));
  term.Type("\x03");
  term.Type("echo a''fter\r");
  EXPECT_TRUE(term.Shows("after\r\n")) << term.seen();
  EXPECT_EQ(term.seen().find("not-interrupted"), std::string::npos);
  term.Type("exit 5\r");
  int status = 0;
  ASSERT_TRUE(WaitUntil([&] { return waitpid(client, &status, WNOHANG) == client; }));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
  EXPECT_TRUE(term.Restored());

  // A client that vanishes mid-session ends the command, and nothing of the session stays.
  const auto ns = PidNamespaceOf(OnlyContainer());
  ASSERT_FALSE(ns.empty());
  const std::string proc = "/proc/" + std::to_string(daemon_.pid());
  const auto [fds, threads] = Quiet(proc);
  Terminal gone;
  ASSERT_TRUE(gone.ok());
  const pid_t vanishing = gone.Start(dir, {"exec", "-it", "-name", "tty", "--", "sh"});
  gone.Type("echo st''arted; exec sleep 1000\r");
  EXPECT_TRUE(gone.Shows("started\r\n"));
  kill(vanishing, SIGKILL);
  waitpid(vanishing, nullptr, 0);
  EXPECT_TRUE(WaitUntil([&] {
    return Entries(proc + "/fd") <= fds && Entries(proc + "/task") <= threads &&
           !RunningIn(ns, "^sleep 1000");
  })) << Entries(proc + "/fd")
      << " descriptors, " << Entries(proc + "/task") << " threads";
  EXPECT_EQ(Vesk(dir, {"down"}).out, "Container stopped\n");
  ExpectNothingLeft();
}

TEST_F(ExecTest, AMebibytePastedThroughCatComesBackWhole) {
  ASSERT_TRUE(daemon_.Start());
  const std::string dir =
      Project("tty", "USE_IMAGE busybox\nNAME tty\nSTART_WITH [\"/loop.sh\"]\n");
  ASSERT_EQ(Vesk(dir, {"up"}).exit_code, 0);
  Terminal term;
  ASSERT_TRUE(term.ok());
  const pid_t client = term.Start(dir, {"exec", "-it", "-name", "tty", "--", "sh"});
  ASSERT_GT(client, 0);
  // Without echo the screen holds only what the commands write. The paste arrives while seq
  // writes and reads nothing: the keys wait in every queue on their way while the output goes on
  // flowing past them.
  term.Type("stty -echo; echo rea''dy; sleep 1; seq 1 200000; cat\r");
  ASSERT_TRUE(term.Shows("ready\r\n")) << term.seen();
  // Numbered lines: a lost, doubled or reordered piece shows in the comparison.
  std::string paste, back;
  for (int i = 1; i <= 200000; ++i)
    back += fmt::format("{}\r\n", i);
  for (int i = 0; paste.size() < (1u << 20); ++i) {
    const std::string line =
        fmt::format("{:07} {}", i, std::string(64, static_cast<char>('a' + i % 26)));
    paste += line + "\n";
    back += line + "\r\n";
  }
  EXPECT_TRUE(term.Paste(paste, back, milliseconds(30000)))
      << term.seen().size() << " bytes on the screen";
  // Ctrl-C still gets through afterwards and ends cat, not the session.
  term.Type("\x03");
  // The interrupt drops what was typed after it; the prompt says it is over.
  ASSERT_TRUE(term.Shows("/ # ")) << term.seen().substr(0, 200);
  term.Type("echo do''ne\r");
  EXPECT_TRUE(term.Shows("done\r\n")) << term.seen().substr(0, 200);
  term.Type("exit\r");
  int status = 0;
  if (!WaitUntil([&] { return waitpid(client, &status, WNOHANG) == client; })) {
    kill(client, SIGKILL);
    waitpid(client, &status, 0);
    ADD_FAILURE() << "the client did not end";
  }
  EXPECT_TRUE(term.Restored());
  EXPECT_EQ(Vesk(dir, {"down"}).out, "Container stopped\n");
  ExpectNothingLeft();
}

TEST_F(ExecTest, AClientThatLeavesEndsEveryProcessItsExecStarted) {
  ASSERT_TRUE(daemon_.Start());
  const std::string dir =
      Project("tty", "USE_IMAGE busybox\nNAME tty\nSTART_WITH [\"/loop.sh\"]\n");
  ASSERT_EQ(Vesk(dir, {"up"}).exit_code, 0);
  const std::string proc = "/proc/" + std::to_string(daemon_.pid());
  const auto [fds, threads] = Quiet(proc);
  const auto ns = PidNamespaceOf(OnlyContainer());
  ASSERT_FALSE(ns.empty());
  const auto running = [&ns](const std::string& pattern) { return RunningIn(ns, pattern); };
  const auto settled = [&] {
    return Entries(proc + "/fd") <= fds && Entries(proc + "/task") <= threads &&
           !running("^sleep 100[0-9]");
  };

  // A plain exec whose client is gone: its command, and what that left in a session of its own.
  {
    Background plain(
        dir, {"exec", "-name", "tty", "--", "sh", "-c", "setsid sleep 1001 & exec sleep 1002"},
        milliseconds(1500));
    EXPECT_TRUE(WaitUntil([&] { return running("^sleep 1001") && running("^sleep 1002"); }));
    plain.Wait();
    EXPECT_TRUE(WaitUntil(settled))
        << Entries(proc + "/fd") << " descriptors, " << Entries(proc + "/task") << " threads";
  }

  // A terminal session's job-control shell: a job in a group of its own and a process that left
  // for a new session, whose parent is gone already.
  {
    Terminal gone;
    ASSERT_TRUE(gone.ok());
    const pid_t vanishing = gone.Start(dir, {"exec", "-it", "-name", "tty", "--", "sh"});
    gone.Type("sh -c 'setsid sleep 1003 &'; sleep 1004 & echo st''arted\r");
    EXPECT_TRUE(gone.Shows("started\r\n"));
    EXPECT_TRUE(WaitUntil([&] { return running("^sleep 1003") && running("^sleep 1004"); }));
    kill(vanishing, SIGKILL);
    waitpid(vanishing, nullptr, 0);
    EXPECT_TRUE(WaitUntil(settled))
        << Entries(proc + "/fd") << " descriptors, " << Entries(proc + "/task") << " threads";
  }

  // The container itself goes on running.
  EXPECT_EQ(Vesk(dir, {"exec", "-name", "tty", "--", "echo", "still"}).out, "still\n");
  EXPECT_EQ(Vesk(dir, {"down"}).out, "Container stopped\n");
  ExpectNothingLeft();
}

}  // namespace
}  // namespace vesk
