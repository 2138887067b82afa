// The built program end to end: command line in, request bytes, standard output, standard error
// and exit status out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>

#include <chrono>
#include <filesystem>

#include "child.h"
#include "fake_daemon.h"
#include "support/temp_dir.h"
#include "util/fd.h"

namespace vesk::client {
namespace {

using testing::ChildOptions;
using testing::ChildResult;
using testing::FakeDaemon;
using testing::RunVesk;

class VeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    workdir_ = std::filesystem::canonical(dir_.path()).string() + "/project";
    std::filesystem::create_directory(workdir_);
  }

  ChildResult Run(std::vector<std::string> args) {
    return RunVesk({.args = std::move(args),
                    .env = {{"VESK_SOCKET", socket_}, {"PWD", workdir_}},
                    .cwd = workdir_});
  }

  vesk::testing::TempDir dir_;
  std::string socket_ = dir_.Join("veskd.sock");
  std::string workdir_;
};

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
    std::filesystem::remove(socket_);
  }
}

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

TEST_F(VeskTest, BadCommandLinesFailWithoutContactingTheDaemon) {
  constexpr std::string_view kDownUsage =
      "Usage of down:\n  -hash string\n    \tcontainer id\n  -name string\n    \tcontainer name\n";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "Usage: vesk <up|down|ps|logs|exec|volume|image>\n"},
      {{"stop"}, "unknown command \"stop\"\n"},
      {{"down", "-h"}, std::string(kDownUsage) + "flag: help requested\n"},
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

TEST_F(VeskTest, RemovedWorkingDirectoryFails) {
  const ChildResult r = RunVesk({.args = {"up"},
                                 .env = {{"VESK_SOCKET", socket_}, {"PWD", workdir_}},
                                 .cwd = workdir_,
                                 .remove_cwd = true});
  EXPECT_EQ(r.err, "getwd: no such file or directory\n");
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(VeskTest, UpSendsTheDirectoryTheUserIsIn) {
  const std::string link = dir_.Join("via-link");
  std::filesystem::create_directory_symlink(workdir_, link);
  FakeDaemon daemon(socket_, FakeDaemon::Reply(""));
  const ChildResult r =
      RunVesk({.args = {"up"}, .env = {{"VESK_SOCKET", socket_}, {"PWD", link}}, .cwd = link});
  EXPECT_EQ(daemon.Request(), R"({"op":"UP","path":")" + link + R"("})");
  EXPECT_EQ(r.exit_code, 0);
}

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

TEST_F(VeskTest, TerminalShowsProgressWhileTheDaemonWorks) {
  std::optional<Pty> pty = OpenPty();
  if (!pty) GTEST_SKIP() << "no pseudo-terminal on this machine";
  std::string seen;
  FakeDaemon daemon(socket_, [&](int conn) {
    std::string request = FakeDaemon::ReadRequest(conn);
    FakeDaemon::WriteAll(conn, "step 1\nVESK 1 ");
    char buf[256];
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

}  // namespace
}  // namespace vesk::client
