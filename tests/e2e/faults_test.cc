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
    // Moving a container's link fails, and joining it to the bridge while the file no-master
    // exists; everything else is the real command.
    ASSERT_TRUE(files::Write(bin + "/ip",
                             "#!/bin/sh\ncase \" $* \" in *\" netns \"*) echo 'fake: no move'; "
                             "exit 2;; *\" master \"*) if [ -e " +
                                 bin +
                                 "/no-master ]; then echo 'fake: no master'; exit 2; fi;; "
                                 "esac\nexec " +
                                 Which("ip") + " \"$@\"\n",
                             0755));
    // The forward of host port 9999 fails.
    ASSERT_TRUE(files::Write(bin + "/iptables",
                             "#!/bin/sh\ncase \" $* \" in *\" -A VESK \"*\" --dport 9999 \"*) "
                             "echo 'fake: no rule' >&2; exit 1;; esac\nexec " +
                                 Which("iptables") + " \"$@\"\n",
                             0755));
    setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
    ASSERT_TRUE(daemon_.Start());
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
    std::string error;  // the start of the requester's error line
  };
  const Case cases[] = {
      {"second forward fails",
       "USE_IMAGE busybox\nNAME fwd\nOPEN_PORT 8088:80\nOPEN_PORT 9999:81\n"
       "START_WITH [\"/loop.sh\"]\n",
       "network setup: failed to forward port 9999:81: running [iptables -t nat -A VESK -p tcp "
       "--dport 9999 -j DNAT --to-destination 10.20.1."},
      {"move into the container fails",
       "USE_IMAGE busybox\nNAME move\nOPEN_PORT 8089:80\nSTART_WITH [\"/loop.sh\"]\n",
       "failed to move interface to container: fake: no move"},
      {"joining the bridge fails", "USE_IMAGE busybox\nNAME attach\nSTART_WITH [\"/loop.sh\"]\n",
       "network setup: failed to attach host veth to bridge: fake: no master"},
  };
  for (const auto& tc : cases) {
    const std::string dir = Project(tc.name, tc.veskfile);
    const std::string noMaster = fakes_.path() + "/no-master";
    if (std::string_view(tc.name) == "joining the bridge fails") {
      ASSERT_TRUE(files::Write(noMaster, ""));
    }
    auto up = Vesk(dir, {"up"});
    (void)std::remove(noMaster.c_str());
    EXPECT_EQ(up.exit_code, 1) << tc.name;
    EXPECT_TRUE(up.err.starts_with(tc.error)) << tc.name << ": " << up.err;
    EXPECT_EQ(up.out, "Network vesk0 ready\n") << tc.name;
    ExpectNothingLeft();
  }
}

}  // namespace
}  // namespace vesk
