// The built program end to end: command line in, request bytes, standard output, standard error
// and exit status out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "child.h"
#include "fake_daemon.h"
#include "support/temp_dir.h"
#include "util/fd.h"
#include "util/version.h"

namespace vesk::client {
namespace {

using testing::ChildOptions;
using testing::ChildResult;
using testing::FakeDaemon;
using testing::RunVesk;

// Each test gets its own temporary directory, which holds both the socket path and a "project"
// working directory. Nothing listens on the socket until a test starts a FakeDaemon there.
class VeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // The temporary path is resolved with canonical, and the expected request texts are written
    // with this resolved spelling.
    workdir_ = std::filesystem::canonical(dir_.path()).string() + "/project";
    std::filesystem::create_directory(workdir_);
  }

  ChildResult Run(std::vector<std::string> args) {
    return RunVesk({.args = std::move(args),
                    .env = {{"VESK_SOCKET", socket_}, {"PWD", workdir_}},
                    .cwd = workdir_});
  }

  vesk::testing::TempDir dir_;
  // This is initialised from dir_, so dir_ must stay declared before it; members are constructed
  // in declaration order.
  std::string socket_ = dir_.Join("veskd.sock");
  std::string workdir_;
};

// For each case a fake daemon answers with a fixed reply, and the test checks the exact request
// bytes, stdout, stderr and exit status. An error line moves its message to stderr and makes the
// exit status 1.
TEST_F(VeskTest, ShowsTheReplyAndFailsOnItsErrorLine) {
  const struct {
    std::vector<std::string> args;
    std::string request;  // {cwd} stands for the working directory
    std::string reply;
    std::string out;
    std::string err;
    int exit_code;
  } cases[] = {
      {{"ps"}, R"({"op":"PS"})", "NAME  STATUS\nweb   up\n", "NAME  STATUS\nweb   up\n", "", 0},
      {{"up"},
       R"({"op":"UP","path":"{cwd}"})",
       "building\nVESK 1 no Veskfile in {cwd}\n",
       "building\n",
       "no Veskfile in {cwd}\n",
       1},
      {{"logs", "-name", "web"},
       R"({"op":"LOGS","path":"{cwd}","name":"web","type":"output"})",
       "line 1\r\nline 2",
       "line 1\nline 2\n",
       "",
       0},
      {{"exec", "-name", "web", "--", "ls", "-la"},
       R"({"op":"EXEC","name":"web","cmd":["ls","-la"]})",
       "",
       "",
       "",
       0},
      {{"image", "pull", "-name", "alpine"},
       R"({"op":"IMAGE_PULL","name":"alpine"})",
       "\n",
       "",
       "",
       0},
      {{"volume", "delete", "-path", "data"},
       R"({"op":"VOLUME_DELETE","path":"data"})",
       "VESK 1 first\nVESK 1 volume in use\n",
       "",
       "volume in use\n",
       1},
  };
  // Replaces every "{cwd}" (five characters) with the working directory, so the same placeholder
  // works in requests, replies and expected output.
  const auto cwd = [this](std::string s) {
    for (std::size_t p; (p = s.find("{cwd}")) != std::string::npos;)
      s.replace(p, 5, workdir_);
    return s;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FakeDaemon daemon(socket_, FakeDaemon::Reply(cwd(c.reply)));
    const ChildResult r = Run(c.args);
    EXPECT_EQ(daemon.Request(), cwd(c.request));
    EXPECT_EQ(r.out, cwd(c.out));
    EXPECT_EQ(r.err, cwd(c.err));
    EXPECT_EQ(r.exit_code, c.exit_code);
    // A Unix socket path cannot be bound again while its file exists, so it is removed before the
    // next case's daemon.
    std::filesystem::remove(socket_);
  }
}

// With no socket file, the connect fails at once. The two-second bound checks that the client does
// not wait or retry before giving up.
TEST_F(VeskTest, MissingDaemonFailsAtOnceWithAHint) {
  const auto start = std::chrono::steady_clock::now();
  const ChildResult r = Run({"ps"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "cannot reach veskd at " + socket_ + ": dial unix " + socket_ +
                       ": connect: no such file or directory\n"
                       "start the daemon on Linux with: sudo veskd up\n");
  EXPECT_EQ(r.exit_code, 1);
}

// Every case fails with exit status 1, prints only to stderr, and prints nothing to stdout.
TEST_F(VeskTest, BadCommandLinesFailWithoutContactingTheDaemon) {
  constexpr std::string_view kDownUsage =
      "Usage of down:\n  -hash string\n    \tcontainer id\n  -name string\n    \tcontainer name\n"
      "  -time seconds\n    \tseconds from the stop signal to the kill; 0 kills at once (default "
      "10)\n";
  // For an unknown flag, the expected stderr has the "flag provided but not defined" line both
  // before and after the command's usage text.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "Usage: vesk <up|down|ps|logs|exec|volume|image>\n"},
      {{"stop"}, "unknown command \"stop\"\n"},
      {{"down", "hello"},
       "unexpected argument \"hello\" (to stop a container by name: vesk down -name hello)\n"},
      {{"logs", "web"},
       "unexpected argument \"web\" (for a container by name: vesk logs -name web)\n"},
      {{"up", "now"}, "unexpected argument \"now\" (see: vesk up -h)\n"},
      {{"ps", "-x"},
       "flag provided but not defined: -x\nUsage of ps:\n  -a\tall: ended containers too, with how "
       "they ended\n  -q\tprint the container IDs only\nflag provided but not defined: -x\n"},
      {{"help", "stop"}, "unknown command \"stop\"\n"},
      {{"down", "-force"},
       "flag provided but not defined: -force\n" + std::string(kDownUsage) +
           "flag provided but not defined: -force\n"},
      {{"exec", "-name", "web"}, "usage: vesk exec -name NAME -- command [args...]\n"},
  };
  for (const auto& [args, err] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // No daemon listens: reaching for it would fail with a different message.
    const ChildResult r = Run(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.exit_code, 1);
  }
}

// Help and version go to stdout with exit status 0. Only the start of stdout is compared, so some
// entries lack a newline because their line continues.
TEST_F(VeskTest, HelpAndVersionNeedNoDaemon) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--help"}, "Usage: vesk <command> [flags] [arguments]\n"},
      {{"-h"}, "Usage: vesk <command> [flags] [arguments]\n"},
      {{"help"}, "Usage: vesk <command> [flags] [arguments]\n"},
      {{"up", "--help"}, "Usage: vesk up [-wait] [-no-build]\n"},
      {{"ps", "-h"}, "Usage: vesk ps [-a] [-q]\n"},
      {{"inspect", "-h"}, "Usage: vesk inspect [-hash ID | -name NAME]\n"},
      {{"rm", "-h"}, "Usage: vesk rm [-hash ID | -name NAME]\n"},
      {{"down", "-h"}, "Usage: vesk down [-hash ID | -name NAME] [-time SECONDS]\n"},
      {{"restart", "-h"}, "Usage: vesk restart [-hash ID | -name NAME] [-time SECONDS]\n"},
      {{"help", "logs"}, "Usage: vesk logs [-hash ID | -name NAME] [-type output|daemon]"},
      {{"exec", "-help"}, "Usage: vesk exec [-it] (-hash ID | -name NAME) [--] command"},
      {{"help", "exec"}, "Usage: vesk exec [-it] (-hash ID | -name NAME) [--] command"},
      {{"image", "--help"}, "Usage: vesk image <list|pull|delete>\n"},
      {{"image", "list", "-h"}, "Usage: vesk image list\n"},
      {{"help", "image", "pull"}, "Usage: vesk image pull -name NAME\n"},
      {{"image", "delete", "-h"}, "Usage: vesk image delete -name NAME\n"},
      {{"volume", "-h"}, "Usage: vesk volume <list|delete>\n"},
      {{"volume", "list", "-h"}, "Usage: vesk volume list\n"},
      {{"volume", "delete", "--help"}, "Usage: vesk volume delete (-name NAME | -path PATH)\n"},
      {{"--version"}, "vesk version " + std::string(Version()) + "\n"},
  };
  for (const auto& [args, first] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // No daemon listens: reaching for it would fail.
    const ChildResult r = Run(args);
    EXPECT_TRUE(r.out.starts_with(first)) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
  }
  // The overview names every command.
  const std::string overview = Run({"help"}).out;
  for (const char* command : {"up", "ps", "down", "logs", "exec", "image list", "image pull",
                              "image delete", "volume list", "volume delete"}) {
    // Each command must appear on its own line, indented by two spaces and followed by a space;
    // this avoids matching a command name inside another word.
    EXPECT_NE(overview.find(std::string("\n  ") + command + " "), std::string::npos) << command;
  }
}

// Builds a root-owned socket with mode 0660 and connects to it as a user that is neither root nor
// in the group. The connect fails with "permission denied", and stderr must add the group hint to
// that error.
TEST_F(VeskTest, ASocketTheUserMayNotUseNamesTheGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the client as another user";
  // A daemon's socket: root's, mode 0660, in a directory others may enter.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::chmod(socket_.c_str(), 0660), 0);
  // The other user runs a copy of the program from here: the build tree may sit where only root
  // may enter (a checkout under /root).
  const std::string program = dir_.path() + "/vesk";
  std::filesystem::copy_file(VESK_BIN, program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  const ChildResult r = RunVesk({.program = program,
                                 .args = {"ps"},
                                 .env = {{"VESK_SOCKET", socket_}, {"USER", "nobody"}},
                                 .cwd = workdir_,
                                 .uid = 65534});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "cannot reach veskd at " + socket_ + ": dial unix " + socket_ +
                       ": connect: permission denied\n"
                       "only root and members of group vesk may use it: sudo usermod -aG vesk "
                       "nobody, then open a new login so the group is applied\n");
  EXPECT_EQ(r.exit_code, 1);
}

// With -it the request gains "interactive":true. A reply that is plain text is still shown on
// stdout, with exit status 0.
TEST_F(VeskTest, InteractiveExecAgainstAnOlderDaemonShowsItsPlainReply) {
  FakeDaemon daemon(socket_, FakeDaemon::Reply("total 0\n"));
  const ChildResult r = Run({"exec", "-it", "-name", "web", "ls"});
  EXPECT_EQ(daemon.Request(), R"({"op":"EXEC","name":"web","cmd":["ls"],"interactive":true})");
  EXPECT_EQ(r.out, "total 0\n");
  EXPECT_EQ(r.exit_code, 0);
}

// remove_cwd removes the working directory, so the program fails while it looks up where it is and
// never reaches the daemon.
TEST_F(VeskTest, RemovedWorkingDirectoryFails) {
  const ChildResult r = RunVesk({.args = {"up"},
                                 .env = {{"VESK_SOCKET", socket_}, {"PWD", workdir_}},
                                 .cwd = workdir_,
                                 .remove_cwd = true});
  EXPECT_EQ(r.err, "getwd: no such file or directory\n");
  EXPECT_EQ(r.exit_code, 1);
}

// Through a symlink, the request carries the PWD path the user typed, not the resolved one.
TEST_F(VeskTest, UpSendsTheDirectoryTheUserIsIn) {
  const std::string link = dir_.Join("via-link");
  std::filesystem::create_directory_symlink(workdir_, link);
  FakeDaemon daemon(socket_, FakeDaemon::Reply(""));
  const ChildResult r =
      RunVesk({.args = {"up"}, .env = {{"VESK_SOCKET", socket_}, {"PWD", link}}, .cwd = link});
  EXPECT_EQ(daemon.Request(), R"({"op":"UP","path":")" + link + R"("})");
  EXPECT_EQ(r.exit_code, 0);
}

// The reset arrives after "step 1\n" was sent. stdout stays empty, so with stdout on a pipe
// nothing of the reply is printed once the read fails.
TEST_F(VeskTest, ReadErrorPrintsNoPartOfTheReply) {
  FakeDaemon daemon(socket_, [](int conn) {
    FakeDaemon::AwaitReadable(conn);  // and leave the request unread, so the close resets
    FakeDaemon::WriteAll(conn, "step 1\n");
    return std::string();
  });
  const ChildResult r = Run({"ps"});
  daemon.Request();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "read unix @->" + socket_ + ": read: connection reset by peer\n");
  EXPECT_EQ(r.exit_code, 1);
}

// A pseudo-terminal in raw mode, so what the program writes arrives unchanged.
struct Pty {
  Fd master;
  Fd slave;
};

// Returns nullopt if any step fails, so the tests that need a terminal can skip instead of
// failing.
std::optional<Pty> OpenPty() {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid() || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    return std::nullopt;
  }
  Fd slave(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios t{};
  if (!slave.valid() || ::tcgetattr(slave.get(), &t) != 0) return std::nullopt;
  ::cfmakeraw(&t);
  if (::tcsetattr(slave.get(), TCSANOW, &t) != 0) return std::nullopt;
  return Pty{std::move(master), std::move(slave)};
}

// The daemon sends one full line and the start of an error line, then waits until the client has
// written a newline to the terminal before finishing the reply. So "step 1\n" must appear while
// the reply is still open, and the partial "VESK 1 " must never appear.
TEST_F(VeskTest, TerminalShowsProgressWhileTheDaemonWorks) {
  std::optional<Pty> pty = OpenPty();
  if (!pty) GTEST_SKIP() << "no pseudo-terminal on this machine";
  std::string seen;
  FakeDaemon daemon(socket_, [&](int conn) {
    std::string request = FakeDaemon::ReadRequest(conn);
    FakeDaemon::WriteAll(conn, "step 1\nVESK 1 ");
    char buf[256];
    // The loop stops at the first newline, or when the master is not readable or a read fails.
    // seen is then whatever arrived before the reply ended.
    while (seen.find('\n') == std::string::npos && FakeDaemon::AwaitReadable(pty->master.get())) {
      const ssize_t n = ::read(pty->master.get(), buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    FakeDaemon::WriteAll(conn, "out of disk\n");
    return request;
  });
  const ChildResult r = RunVesk({.args = {"image", "pull", "-name", "alpine"},
                                 .env = {{"VESK_SOCKET", socket_}},
                                 .stdout_fd = pty->slave.get()});
  daemon.Request();
  EXPECT_EQ(seen, "step 1\n");
  EXPECT_EQ(r.err, "out of disk\n");
  EXPECT_EQ(r.exit_code, 1);
}

// Only a terminal on stderr gets extra hints: the wait notice for down (with its default of 10 s)
// and the logs hint after an up that failed. Through pipes, stderr is exactly the error message,
// or nothing.
TEST_F(VeskTest, TerminalUsersGetHintsThatPipesNeverSee) {
  std::optional<Pty> pty = OpenPty();
  if (!pty) GTEST_SKIP() << "no pseudo-terminal on this machine";
  const auto on_terminal = [&](std::vector<std::string> args, const std::string& reply) {
    FakeDaemon daemon(socket_, FakeDaemon::Reply(reply));
    const ChildResult r = RunVesk({.args = std::move(args),
                                   .env = {{"VESK_SOCKET", socket_}, {"PWD", workdir_}},
                                   .cwd = workdir_,
                                   .stderr_fd = pty->slave.get()});
    daemon.Request();
    // The client has ended: all it wrote waits in the terminal.
    std::string seen;
    char buf[512];
    pollfd p{.fd = pty->master.get(), .events = POLLIN, .revents = 0};
    // A zero poll timeout reads only what is already buffered. That is enough because the client
    // has exited before this loop runs.
    while (::poll(&p, 1, 0) == 1) {
      const ssize_t n = ::read(pty->master.get(), buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    std::filesystem::remove(socket_);
    return std::pair{r, seen};
  };
  auto [down, down_err] = on_terminal({"down"}, "Container stopped\n");
  EXPECT_EQ(down.out, "Container stopped\n");
  EXPECT_EQ(down_err, "Waiting up to 10 s for the program to stop...\n");
  auto [up, up_err] = on_terminal(
      {"up"}, "Container abc started\nVESK 1 process died immediately: exit status 3\n");
  EXPECT_EQ(up_err,
            "process died immediately: exit status 3\n"
            "see what the program printed with: vesk logs -previous\n");
  EXPECT_EQ(up.exit_code, 1);

  // The same through pipes: the exact texts and nothing more.
  for (const auto& [args, reply, err] :
       {std::tuple<std::vector<std::string>, std::string, std::string>{
            {"down"}, "Container stopped\n", ""},
        {{"up"},
         "VESK 1 process died immediately: exit status 3\n",
         "process died immediately: exit status 3\n"}}) {
    FakeDaemon daemon(socket_, FakeDaemon::Reply(reply));
    EXPECT_EQ(Run(args).err, err);
    daemon.Request();
    std::filesystem::remove(socket_);
  }
}

}  // namespace
}  // namespace vesk::client
