// The veskd program end to end, inside the test sandbox (its pid file and socket are fixed paths).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "daemon/socket.h"
#include "support/socket_client.h"
#include "support/veskd_process.h"
#include "util/files.h"
#include "util/process.h"

extern char** environ;

namespace vesk {
namespace {

using testing::kVeskd;

process::Completed Veskd(std::vector<std::string> args) {
  return testing::RunProgram(kVeskd, std::move(args));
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
  auto none = Veskd({});
  EXPECT_EQ(none.out, "Usage: veskd <up|down|status>\n");
  EXPECT_EQ(none.exit_code, 1);
  auto unknown = Veskd({"restart", "now"});
  EXPECT_EQ(unknown.out, "Unknown command: restart\n");
  EXPECT_EQ(unknown.exit_code, 1);
}

TEST_F(VeskdTest, UpStatusDownLifecycle) {
  StartDaemon("/var/run/vesk.sock");
  EXPECT_EQ(files::Read("/var/run/veskd.pid").value(), std::to_string(daemon_.pid()));
  EXPECT_EQ(testing::Exchange("/var/run/vesk.sock", R"({"op":"PS"})"), "No live containers.\n");

  auto status = Veskd({"status"});
  EXPECT_EQ(status.out, "OK\n");
  EXPECT_EQ(status.exit_code, 0);

  auto down = Veskd({"down"});
  EXPECT_EQ(down.out + down.err, "");
  EXPECT_EQ(down.exit_code, 0);
  const int wstatus = daemon_.Wait();
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM);
  EXPECT_FALSE(files::Exists("/var/run/vesk.sock"));
  EXPECT_FALSE(files::Exists("/var/run/veskd.pid"));
  EXPECT_EQ(files::Read("/var/run/veskd.out").value(),
            "Networks are ready\n"
            "Vesk daemon starting...\n"
            "warning: group \"vesk\" does not exist; only root can use the socket\n"
            "  groupadd vesk && usermod -aG vesk <your-user>\n"
            "  then open a new login so the group is applied\n"
            "Daemon ready\n");

  auto again = Veskd({"down"});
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
  EXPECT_EQ(wrong.err, "Error: error sending status OK: response: ok\n\n");
  EXPECT_EQ(wrong.exit_code, 1);
}

TEST_F(VeskdTest, DownNeverSignalsAStrangerWithAReusedPid) {
  pid_t stranger = -1;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(posix_spawnp(&stranger, "sleep", nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(files::Write("/var/run/veskd.pid", std::to_string(stranger) + "\n"));
  ASSERT_TRUE(files::Write("/var/run/vesk.sock", ""));

  auto down = Veskd({"down"});
  EXPECT_EQ(down.err,
            "Error: stop daemon: process " + std::to_string(stranger) + " is not veskd\n");
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_EQ(waitpid(stranger, nullptr, WNOHANG), 0) << "the stranger must still run";
  EXPECT_FALSE(files::Exists("/var/run/veskd.pid"));
  EXPECT_FALSE(files::Exists("/var/run/vesk.sock"));
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);

  ASSERT_TRUE(files::Write("/var/run/veskd.pid", "12ab"));
  EXPECT_EQ(Veskd({"down"}).err,
            "Error: parse pid: strconv.Atoi: parsing \"12ab\": invalid syntax\n");
}

TEST_F(VeskdTest, SocketEnvironmentMovesEverything) {
  ASSERT_EQ(setenv("VESK_SOCKET", "/var/run/vesk/alt.sock", 1), 0);
  StartDaemon("/var/run/vesk/alt.sock");
  EXPECT_FALSE(files::Exists("/var/run/vesk.sock"));
  EXPECT_EQ(Veskd({"status"}).out, "OK\n");
  EXPECT_EQ(Veskd({"down"}).exit_code, 0);
  EXPECT_FALSE(files::Exists("/var/run/vesk/alt.sock"));
  ASSERT_EQ(setenv("VESK_SOCKET", "", 1), 0);  // set but empty means the default
  EXPECT_EQ(Veskd({"status"}).err,
            "Error: error dialing socket: dial unix /var/run/vesk.sock: connect: no such file or "
            "directory\n");
  unsetenv("VESK_SOCKET");
}

}  // namespace
}  // namespace vesk
