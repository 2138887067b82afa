// Starts that fail in the network steps, made to fail by stand-ins for `ip` and `iptables` first
// on the daemon's search path: the requester gets the step's message, and nothing that the start
// took (address, hosts line, forwards, links, mounts, record, root, name) is left.
#include "e2e/runtime_fixture.h"

namespace vesk {
namespace {

class FaultsTest : public testing::RuntimeFixture {
 protected:
  bool StartsDaemon() const override { return false; }

  void SetUp() override {
    RuntimeFixture::SetUp();
    const std::string bin = fakes_.path();
    // Moving a container's link fails while the file no-move exists, joining it to the bridge
    // while no-master exists, and showing the container's link while no-show exists or, as many
    // times as it says, while show-fails counts down; everything else is the real command.
    ASSERT_TRUE(files::Write(
        bin + "/ip",
        "#!/bin/sh\ncase \" $* \" in *\" netns \"*) if [ -e " + bin +
            "/no-move ]; then echo 'fake: no move'; exit 2; fi;; "
            "*\" master \"*) if [ -e " +
            bin +
            "/no-master ]; then echo 'fake: no master'; exit 2; fi;; *\" link show e\"*) if [ -e " +
            bin + "/no-show ]; then echo 'fake: no show'; exit 1; fi; n=$(cat " + bin +
            "/show-fails 2>/dev/null || echo 0); if [ \"$n\" -gt 0 ]; then echo $((n - 1)) >" +
            bin + "/show-fails; echo 'fake: not yet'; exit 1; fi;; esac\nexec " + Which("ip") +
            " \"$@\"\n",
        0755));
    // The forward of host port 9999 fails.
    ASSERT_TRUE(files::Write(bin + "/iptables",
                             "#!/bin/sh\ncase \" $* \" in *\" -A VESK \"*\" --dport 9999 \"*) "
                             "echo 'fake: no rule' >&2; exit 1;; esac\nexec " +
                                 Which("iptables") + " \"$@\"\n",
                             0755));
    setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
    // Every link step as its command, so that the stand-in can fail it.
    setenv("VESK_IP_COMMANDS", "1", 1);
    ASSERT_TRUE(daemon_.Start());
  }

  void TearDown() override {
    unsetenv("VESK_IP_COMMANDS");
    RuntimeFixture::TearDown();
  }

  static std::string Which(const std::string& tool) {
    std::string path = testing::Cmd({"sh", "-c", "command -v " + tool});
    while (!path.empty() && path.back() == '\n')
      path.pop_back();
    return path;
  }

  testing::TempDir fakes_;
};

TEST_F(FaultsTest, FailedNetworkStepsLeaveNothing) {
  struct Case {
    const char* name;
    std::string veskfile;
    std::string error;           // the start of the requester's error line
    const char* flag = nullptr;  // a file of the stand-ins that makes the step fail
  };
  const Case cases[] = {
      {"second forward fails",
       "USE_IMAGE busybox\nNAME fwd\nOPEN_PORT 8088:80\nOPEN_PORT 9999:81\n"
       "START_WITH [\"/loop.sh\"]\n",
       "network setup: failed to forward port 9999:81: running [iptables -t nat -A VESK -p tcp "
       "--dport 9999 -j DNAT --to-destination 10.20.1."},
      {"move into the container fails",
       "USE_IMAGE busybox\nNAME move\nOPEN_PORT 8089:80\nSTART_WITH [\"/loop.sh\"]\n",
       "failed to move interface to container: fake: no move", "no-move"},
      {"joining the bridge fails", "USE_IMAGE busybox\nNAME attach\nSTART_WITH [\"/loop.sh\"]\n",
       "network setup: failed to attach host veth to bridge: fake: no master", "no-master"},
      {"the container's link never shows",
       "USE_IMAGE busybox\nNAME show\nOPEN_PORT 8090:80\nSTART_WITH [\"/loop.sh\"]\n",
       "eth verification failed: nsenter [ip link show e", "no-show"},
  };
  for (const auto& tc : cases) {
    const std::string dir = Project(tc.name, tc.veskfile);
    const std::string flag = tc.flag == nullptr ? "" : fakes_.path() + "/" + tc.flag;
    if (!flag.empty()) {
      ASSERT_TRUE(files::Write(flag, ""));
    }
    auto up = Vesk(dir, {"up"});
    if (!flag.empty()) (void)std::remove(flag.c_str());
    EXPECT_EQ(up.exit_code, 1) << tc.name;
    EXPECT_TRUE(up.err.starts_with(tc.error)) << tc.name << ": " << up.err;
    EXPECT_EQ(up.out, "Network vesk0 ready\n") << tc.name;
    ExpectNothingLeft();
  }
}

// The container's link is looked for again until it shows: one that shows only at the second
// look still makes a started container.
TEST_F(FaultsTest, AContainerLinkShowingLateStillStarts) {
  ASSERT_TRUE(files::Write(fakes_.path() + "/show-fails", "1"));
  const std::string dir =
      Project("late", "USE_IMAGE busybox\nNAME late\nSTART_WITH [\"/loop.sh\"]\n");
  auto up = Vesk(dir, {"up"});
  EXPECT_EQ(up.exit_code, 0) << up.out << up.err;
  EXPECT_NE(up.out.find("Container "), std::string::npos) << up.out;
  EXPECT_EQ(files::Read(fakes_.path() + "/show-fails").value_or(""), "0\n");
  auto down = Vesk(dir, {"down"});
  EXPECT_EQ(down.out, "Container stopped\n") << down.err;
  ExpectNothingLeft();
}

}  // namespace
}  // namespace vesk
