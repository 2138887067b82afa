// A prepared root started as a container: the root build, the real veskd as init in new
// namespaces, supervised through its pidfd. Runs inside the test sandbox.
#include "container/init_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "container/setup.h"
#include "resources/log.h"
#include "support/busybox_root.h"
#include "util/files.h"

namespace vesk::container {
namespace {

class InitProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
    const std::string image = std::string(kImagesDir) + "/busybox";
    ASSERT_TRUE(vesk::testing::MakeBusyboxRoot(image));
    c_.ID = "1700000000-7";
    c_.Rootfs = std::string(kRootsDir) + "/" + c_.ID;
    c_.Image = "busybox";
    c_.Workdir = "/work";
    c_.Env = {{"WHO", "container"}};
    c_.NetworkGateway = [](const std::string&) -> Result<std::string> {
      return std::string("10.20.1.1");
    };
  }
  void TearDown() override { abort(c_); }

  // Builds the root with the given start script and starts the init as the daemon would.
  Result<InitProcess> Start(const std::string& script, std::vector<std::string> cmd = {}) {
    if (!files::Write(std::string(kImagesDir) + "/busybox/container_init.sh",
                      "#!/bin/sh\n" + script)) {
      return Fail(Error("write script"));
    }
    if (auto built = setup(c_); !built) return Fail(built.error());
    auto log = resources::Manager::NewManager(c_.ID);
    if (!log) return Fail(log.error());
    std::string joined;
    for (const auto& e : buildEnv(c_))
      joined += (joined.empty() ? "" : "\n") + e;
    InitCommand ic;
    ic.program = std::string(VESK_BIN_DIR) + "/veskd";
    ic.argv = {"./container_init.sh"};
    ic.argv.insert(ic.argv.end(), cmd.begin(), cmd.end());
    ic.env = InheritedEnvironment({"_VESK_INIT=1", "VESK_ROOTFS=" + c_.Rootfs + "/merged",
                                   "_VESK_ENV=" + joined, "VESK_WORKDIR=" + c_.Workdir});
    ic.output_fd = log->ProcessWriter();
    return InitProcess::Start(ic);
  }

  std::string Output() const {
    return files::Read(resources::LogDir(c_.ID) + "/output.log").value_or("<none>");
  }

  Container c_;
};

TEST_F(InitProcessTest, RunsInItsOwnNamespacesAndReportsTheExitStatus) {
  auto proc = Start(
      "echo \"$$ $(pwd) $WHO $*\"\n"
      "ip -o link | cut -d: -f2\n"
      "exit 3\n",
      {"a", "b"});
  ASSERT_TRUE(proc) << proc.error().message();
  auto end = proc->Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Text(), "exit status 3");
  EXPECT_EQ(Output(), "1 /work container a b\n lo\n");
}

TEST_F(InitProcessTest, SignalsGoThroughThePidfd) {
  auto proc = Start("exec sleep 30\n");
  ASSERT_TRUE(proc) << proc.error().message();
  EXPECT_TRUE(proc->Alive());
  ASSERT_TRUE(proc->Signal(SIGKILL));
  auto end = proc->Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Text(), "signal: killed");
  EXPECT_FALSE(proc->Alive());
  EXPECT_FALSE(proc->Signal(0)) << "a reaped process must not be signalled";
}

TEST_F(InitProcessTest, SigtermEndsAShellScriptWith143) {
  auto proc = Start("trap 'exit 143' TERM\nwhile true; do sleep 0.05; done\n");
  ASSERT_TRUE(proc) << proc.error().message();
  // Let the script install its trap before it is asked to stop.
  for (int i = 0; i < 100 && Output().empty(); ++i)
    usleep(1000);
  usleep(200000);
  ASSERT_TRUE(proc->Signal(SIGTERM));
  EXPECT_EQ(proc->Wait()->Text(), "exit status 143");
}

TEST_F(InitProcessTest, StartFailureIsReported) {
  InitCommand ic;
  ic.program = "/no/such/program";
  ic.argv = {"x"};
  ic.namespaces = 0;
  auto proc = InitProcess::Start(ic);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().message(), "fork/exec /no/such/program: no such file or directory");
}

}  // namespace
}  // namespace vesk::container
