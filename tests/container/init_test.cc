// The container init as veskd runs it: the real binary, started with the init marker in new
// mount, PID, UTS and IPC namespaces inside the test sandbox.
#include <gtest/gtest.h>

#include "support/busybox_root.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/process.h"

namespace vesk::container {
namespace {

const std::string kVeskd = std::string(VESK_BIN_DIR) + "/veskd";

class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
  }

  process::Completed RunInit(const std::vector<std::string>& env,
                             const std::vector<std::string>& args) {
    process::Command cmd;
    cmd.argv = {"unshare", "--mount", "--pid", "--fork", "--uts", "--ipc", "--", "env", "-i"};
    cmd.argv.insert(cmd.argv.end(), env.begin(), env.end());
    cmd.argv.push_back(kVeskd);
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.timeout = std::chrono::seconds(10);
    return process::Run(cmd).value();
  }

  void Script(const std::string& name, const std::string& body) {
    ASSERT_TRUE(files::Write(root_.path() + name, "#!/bin/sh\n" + body, 0644));
  }

  vesk::testing::TempDir root_;
};

TEST_F(InitTest, RunsContainerInitScriptInTheNewRoot) {
  ASSERT_TRUE(vesk::testing::MakeBusyboxRoot(root_.path()));
  ASSERT_TRUE(files::MkdirAll(root_.path() + "/app"));
  Script("/entrypoint.sh", "echo wrong script\n");
  Script("/container_init.sh",
         "echo \"argv: $0 | $1 | $2\"\n"
         "echo \"pwd: $(pwd) host: $(hostname) pid: $$\"\n"
         "ls -a / | grep -c pivot_root\n"
         "cat /proc/1/comm\n"
         "tr '\\0' '\\n' < /proc/1/environ\n");
  auto done = RunInit({"_VESK_INIT=1", "VESK_ROOTFS=" + root_.path(), "VESK_WORKDIR=/app",
                       "_VESK_ENV=PATH=/sbin:/bin:/usr/sbin:/usr/bin:/usr/local/bin\nGREETING=a b",
                       "DAEMON_SECRET=never-seen"},
                      {"node", "server js"});
  EXPECT_EQ(done.err, "");
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_EQ(done.out,
            "argv: /container_init.sh | node | server js\n"
            "pwd: /app host: vesk pid: 1\n"
            "0\n"
            "container_init.\n"
            "PATH=/sbin:/bin:/usr/sbin:/usr/bin:/usr/local/bin\n"
            "GREETING=a b\n"
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n");
  // The script's mode was made executable inside the container's view of the root.
  EXPECT_TRUE(access((root_.path() + "/container_init.sh").c_str(), X_OK) == 0);
}

TEST_F(InitTest, FallsBackToEntrypointThenShell) {
  ASSERT_TRUE(vesk::testing::MakeBusyboxRoot(root_.path()));
  Script("/entrypoint.sh", "echo \"entry $#: $*\"\n");
  auto entry = RunInit({"_VESK_INIT=1", "VESK_ROOTFS=" + root_.path(), "_VESK_ENV=A=1"},
                       {"node", "server.js"});
  EXPECT_EQ(entry.out, "entry 2: node server.js\n");
  EXPECT_EQ(entry.exit_code, 0);

  ASSERT_EQ(unlink((root_.path() + "/entrypoint.sh").c_str()), 0);
  // The shell reads the null device as its input and ends at once; the command is not passed.
  auto shell = RunInit({"_VESK_INIT=1", "VESK_ROOTFS=" + root_.path()}, {"echo", "not run"});
  EXPECT_EQ(shell.out, "");
  EXPECT_EQ(shell.exit_code, 0);
}

TEST_F(InitTest, FailuresEndWithStatusTwoAndOneLine) {
  ASSERT_TRUE(vesk::testing::MakeBusyboxRoot(root_.path(), /*with_proc=*/false));
  auto no_proc = RunInit({"_VESK_INIT=1", "VESK_ROOTFS=" + root_.path()}, {});
  EXPECT_EQ(no_proc.exit_code, 2);
  EXPECT_EQ(no_proc.err, "no such file or directory\n");

  auto no_root = RunInit({"_VESK_INIT=1"}, {});
  EXPECT_EQ(no_root.exit_code, 2);
  EXPECT_EQ(no_root.err, "no rootfs\n");

  // Any other marker value is the daemon's own command line.
  auto not_init = RunInit({"_VESK_INIT=true", "VESK_ROOTFS=" + root_.path()}, {});
  EXPECT_EQ(not_init.out, "Usage: veskd <up|down|status>\n");
  EXPECT_EQ(not_init.exit_code, 1);
}

}  // namespace
}  // namespace vesk::container
