// The installer's two Linux scripts run for real, as root, in a throwaway busybox root that
// stands in for the Alpine distribution: a fake apk records its arguments and addgroup behaves as
// Alpine's (a system group line in /etc/group, an error for one that exists).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/install.h"
#include "support/busybox_root.h"
#include "util/files.h"
#include "util/process.h"

namespace vesk::desktop {
namespace {

// The scripted apk appends its whole argument list as one line to /var/log/apk.log and exits with
// APK_EXIT, or 0 when unset. The log therefore records every apk call in order, and a case can
// make apk fail by passing APK_EXIT=1 through Run's env.
constexpr std::string_view kFakeApk =
    "#!/bin/sh\necho \"$*\" >>/var/log/apk.log\nexit ${APK_EXIT:-0}\n";
// The scripted addgroup exits 2 unless the first argument is -S. It fails with status 1 and an "in
// use" message when /etc/group already has a line starting with the name and a colon. Otherwise it
// appends name:x:101:, so a second bootstrap run meets the existing-group error and must get past
// it.
constexpr std::string_view kFakeAddgroup =
    "#!/bin/sh\n"
    "[ \"$1\" = -S ] || exit 2\n"
    "if grep -q \"^$2:\" /etc/group; then echo \"addgroup: group '$2' in use\" >&2; exit 1; fi\n"
    "echo \"$2:x:101:\" >>/etc/group\n";

// Each test gets a fresh root under /tmp, built in SetUp and removed in TearDown, so no apk log,
// group line or marker carries over from another test.
class StageScriptTest : public ::testing::Test {
 protected:
  std::string root;

  void SetUp() override {
    // The steps below create directories under /tmp, symlinks and a chroot, so the fixture refuses
    // to run unless VESK_SANDBOXED is set in the environment.
    ASSERT_EQ(getenv("VESK_SANDBOXED") != nullptr, true) << "runs in the sandbox only";
    char tmpl[] = "/tmp/vesk-bootstrap.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    // mkdtemp creates the directory with mode 0700. Opening it to 0755 lets the unprivileged 65534
    // user in the not-root case still reach /bin/sh and the staged scripts inside the chroot.
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    ASSERT_TRUE(testing::MakeBusyboxRoot(root));
    // The relative target "busybox" resolves beside each link in the root's /bin. This gives the
    // scripts these applets under their usual names.
    for (const char* applet : {"mkdir", "cp", "chmod", "printf", "[", "test"})
      ASSERT_EQ(symlink("busybox", (root + "/bin/" + applet).c_str()), 0) << applet;
    for (const char* d : {"/sbin", "/usr/sbin", "/var/log", "/stage"})
      ASSERT_TRUE(files::MkdirAll(root + d));
    // apk goes in /sbin and addgroup in /usr/sbin, both on the PATH that Run sets inside the
    // chroot.
    ASSERT_TRUE(files::Write(root + "/sbin/apk", kFakeApk, 0755));
    ASSERT_TRUE(files::Write(root + "/usr/sbin/addgroup", kFakeAddgroup, 0755));
    ASSERT_TRUE(files::Write(root + "/etc/group", "root:x:0:root\n"));
    ASSERT_TRUE(files::Write(root + "/stage/vesk", "client"));
    ASSERT_TRUE(files::Write(root + "/stage/veskd", "daemon"));
    // The bootstrap text is read from the file VESK_BOOTSTRAP names. The update script is
    // kUpdateScript, the same constant the install tests expect in stage\bootstrap.sh when only
    // updating.
    ASSERT_TRUE(files::Write(root + "/stage/bootstrap.sh", *files::Read(VESK_BOOTSTRAP)));
    ASSERT_TRUE(files::Write(root + "/stage/update.sh", kUpdateScript));
  }
  // The removal result is dropped, so a cleanup failure cannot replace the test's own outcome.
  void TearDown() override { (void)files::RemoveAll(root); }

  // Builds chroot [--userspec=user] root /bin/env -i PATH=... followed by the case's variables and
  // then the command. env -i empties the inherited environment, so the script sees only PATH and
  // what the case adds. A failed spawn is recorded as a test failure and returns a default
  // Completed.
  process::Completed Run(std::vector<std::string> args, std::vector<std::string> env = {},
                         std::string user = "") {
    std::vector<std::string> argv = {"chroot"};
    if (!user.empty()) argv.push_back("--userspec=" + user);
    argv.insert(argv.end(), {root, "/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), args.begin(), args.end());
    process::Command cmd;
    cmd.argv = argv;
    auto done = process::Run(cmd);
    EXPECT_TRUE(done);
    return done ? *done : process::Completed{};
  }
  std::string File(const std::string& path) {
    // "<missing>" stands for an absent file, so absence checks compare strings like content checks
    // do.
    return files::Read(root + path).value_or("<missing>");
  }
  mode_t Mode(const std::string& path) {
    struct stat st {};
    // Masks to permission, setuid, setgid and sticky bits. A failed stat gives 0, which never
    // equals an expected 0755.
    return ::stat((root + path).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

TEST_F(StageScriptTest, BootstrapLeavesProgramsPackagesGroupWslConfAndMarker) {
  // The second run repeats everything. apk.log then holds two update/add pairs, while /etc/group
  // keeps a single vesk line because addgroup refuses the duplicate.
  for (int run = 0; run < 2; ++run) {  // a repair run finds the group already there
    const auto done = Run({"/bin/sh", "/stage/bootstrap.sh", "/stage"});
    ASSERT_EQ(done.exit_code, 0) << done.err;
    // rfind takes the last "Vesk" in stdout, so only the final line must be the ready message,
    // whatever the script printed before it.
    EXPECT_EQ(done.out.substr(done.out.rfind("Vesk")), "Vesk distro is ready\n");
  }
  EXPECT_EQ(File("/usr/local/bin/vesk"), "client");
  EXPECT_EQ(File("/usr/local/bin/veskd"), "daemon");
  EXPECT_EQ(Mode("/usr/local/bin/vesk"), 0755u);
  EXPECT_EQ(Mode("/usr/local/bin/veskd"), 0755u);
  EXPECT_EQ(File("/var/log/apk.log"),
            "update\nadd iptables iproute2 util-linux util-linux-misc iputils ca-certificates\n"
            "update\nadd iptables iproute2 util-linux util-linux-misc iputils ca-certificates\n");
  EXPECT_EQ(File("/etc/group"), "root:x:0:root\nvesk:x:101:\n");
  EXPECT_EQ(File("/etc/wsl.conf"), "[user]\ndefault=root\n");
  EXPECT_EQ(File("/etc/vesk-distro"), "alpine-3.24.4\n");
}

// Every case must exit non-zero, have its text somewhere in stderr, and leave neither
// /etc/vesk-distro nor /etc/wsl.conf behind. The apk case's empty text always matches, so that
// case checks only the exit code and the absent files.
TEST_F(StageScriptTest, BootstrapRefusalsAndStops) {
  struct Case {
    std::string name;
    std::vector<std::string> args, env;
    std::string user, err;
  };
  // /empty exists but holds no vesk or veskd, which produces the missing-binaries refusal.
  ASSERT_TRUE(files::MkdirAll(root + "/empty"));
  for (const Case& c : std::initializer_list<Case>{
           {"not root", {"/stage"}, {}, "65534:65534", "bootstrap must run as root\n"},
           {"no stage argument", {}, {}, "", "staging directory"},
           {"no programs", {"/empty"}, {}, "", "missing linux binaries in /empty\n"},
           {"apk fails", {"/stage"}, {"APK_EXIT=1"}, "", ""},
       }) {
    std::vector<std::string> args = {"/bin/sh", "/stage/bootstrap.sh"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto done = Run(args, c.env, c.user);
    EXPECT_NE(done.exit_code, 0) << c.name;
    EXPECT_NE(done.err.find(c.err), std::string::npos) << c.name << ": " << done.err;
    // The cases share one root in sequence; since none may write the marker, checking after each
    // one shows which case would have written it.
    EXPECT_EQ(File("/etc/vesk-distro"), "<missing>") << c.name;
    EXPECT_EQ(File("/etc/wsl.conf"), "<missing>") << c.name;
  }
}

TEST_F(StageScriptTest, UpdateScriptCopiesProgramsAndTheGroupOnly) {
  // A wsl.conf already present must come through both update runs unchanged.
  ASSERT_TRUE(files::Write(root + "/etc/wsl.conf", "mine\n"));
  for (int run = 0; run < 2; ++run) {
    const auto done = Run({"/bin/sh", "/stage/update.sh", "/stage"});
    ASSERT_EQ(done.exit_code, 0) << done.err;
  }
  EXPECT_EQ(File("/usr/local/bin/vesk"), "client");
  EXPECT_EQ(File("/usr/local/bin/veskd"), "daemon");
  EXPECT_EQ(Mode("/usr/local/bin/veskd"), 0755u);
  EXPECT_EQ(File("/etc/group"), "root:x:0:root\nvesk:x:101:\n");
  // No apk.log means the update script never called apk, and no marker means it never wrote
  // /etc/vesk-distro; two runs still leave one vesk group line.
  EXPECT_EQ(File("/var/log/apk.log"), "<missing>");
  EXPECT_EQ(File("/etc/wsl.conf"), "mine\n");
  EXPECT_EQ(File("/etc/vesk-distro"), "<missing>");
  // A missing program stops it.
  ASSERT_TRUE(files::RemoveAll(root + "/stage/veskd"));
  EXPECT_NE(Run({"/bin/sh", "/stage/update.sh", "/stage"}).exit_code, 0);
}

}  // namespace
}  // namespace vesk::desktop
