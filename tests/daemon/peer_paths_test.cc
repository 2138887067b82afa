// Paths that a request names on the host are reached as the user who sent it: a member of group
// vesk writes archives and documents only where he could write himself, gets files he owns, and
// cannot turn a file he may not read into an image. Root works as before.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "support/veskd_process.h"
#include "util/files.h"

namespace vesk {
namespace {

constexpr uid_t kAlice = 1000;

struct Owner {
  bool exists = false;
  uid_t uid = 0;
};

Owner OwnerOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {};
  return {true, st.st_uid};
}

class PeerPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
    // Account files of this namespace only: alice may use the socket through group vesk.
    ASSERT_TRUE(
        files::Write("/var/run/peer-group", "root:x:0:\nalice:x:1000:\nvesk:x:4242:alice\n"));
    ASSERT_TRUE(files::Write("/var/run/peer-passwd",
                             "root:x:0:0:root:/root:/bin/sh\n"
                             "alice:x:1000:1000::/home/alice:/bin/sh\n"));
    ASSERT_EQ(mount("/var/run/peer-group", "/etc/group", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount("/var/run/peer-passwd", "/etc/passwd", nullptr, MS_BIND, nullptr), 0);

    ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
    // Root's own folder, alice's folder, and a root archive that only root may read in a folder
    // everyone may list (as /etc/shadow is).
    ASSERT_TRUE(files::MkdirAll(tmp_.Join("root-only")));
    ASSERT_EQ(chmod(tmp_.Join("root-only").c_str(), 0700), 0);
    ASSERT_TRUE(files::MkdirAll(tmp_.Join("alice")));
    ASSERT_EQ(chown(tmp_.Join("alice").c_str(), kAlice, kAlice), 0);
    ASSERT_TRUE(files::MkdirAll(tmp_.Join("tree")));
    ASSERT_TRUE(files::Write(tmp_.Join("tree/secret"), "root's secret\n"));
    // The store wants a shell for the start script it writes; its bytes do not matter here.
    ASSERT_TRUE(files::MkdirAll(tmp_.Join("tree/bin")));
    ASSERT_TRUE(files::Write(tmp_.Join("tree/bin/sh"), "#!/bin/false\n", 0755));
    ASSERT_EQ(Shell({"tar", "-C", tmp_.Join("tree"), "-cf", tmp_.Join("secret.tar"), "."}), "");
    ASSERT_EQ(chmod(tmp_.Join("secret.tar").c_str(), 0600), 0);
    ASSERT_EQ(Shell({"cp", tmp_.Join("secret.tar"), tmp_.Join("alice/own.tar")}), "");
    ASSERT_EQ(chown(tmp_.Join("alice/own.tar").c_str(), kAlice, kAlice), 0);

    ASSERT_TRUE(daemon_.Start());
    auto imported =
        Vesk(0, {"image", "import", "-name", "tiny", "-rootfs", tmp_.Join("secret.tar")});
    ASSERT_EQ(imported.exit_code, 0) << imported.out << imported.err;

    project_ = tmp_.Join("project");
    ASSERT_TRUE(files::MkdirAll(project_));
    ASSERT_TRUE(files::Write(project_ + "/VeskFile", "USE_IMAGE tiny\nNAME Peer_Web\n"));
  }

  static std::string Shell(std::vector<std::string> argv) {
    process::Command cmd;
    cmd.argv = std::move(argv);
    cmd.capture = process::Capture::kCombined;
    auto done = process::Run(cmd);
    if (!done) return done.error().message();
    return done->exit_code == 0 ? "" : done->out;
  }

  // vesk in the project directory as uid (root: 0), with alice's groups for her.
  process::Completed Vesk(uid_t uid, std::vector<std::string> args) {
    std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec \"$@\"",
                                     project_.empty() ? "/" : project_};
    if (uid != 0) {
      argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                               "--regid=" + std::to_string(uid), "--groups=4242"});
    }
    argv.push_back(testing::kVesk);
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProgram(argv[0], {argv.begin() + 1, argv.end()});
  }

  testing::TempDir tmp_;
  testing::VeskdProcess daemon_;
  std::string project_;
};

TEST_F(PeerPathsTest, OutputsAreWrittenAsTheAskingUser) {
  struct Case {
    const char* name;
    uid_t as;
    std::vector<std::string> args;
    std::string made;  // the archive or the documents' folder the request makes
    bool written;
  };
  const std::string t = tmp_.path();
  const std::vector<Case> cases = {
      {"save into her folder",
       kAlice,
       {"image", "save", "-name", "tiny", "-file", t + "/alice/tiny.tar"},
       t + "/alice/tiny.tar",
       true},
      {"save into root's folder",
       kAlice,
       {"image", "save", "-name", "tiny", "-file", t + "/root-only/tiny.tar"},
       t + "/root-only/tiny.tar",
       false},
      {"save over root's archive",
       kAlice,
       {"image", "save", "-name", "tiny", "-file", t + "/secret.tar"},
       "",
       false},
      {"documents into her folder",
       kAlice,
       {"kube", "generate", "-o", t + "/alice/k8s"},
       t + "/alice/k8s",
       true},
      {"documents into root's folder",
       kAlice,
       {"kube", "generate", "-o", t + "/root-only/k8s"},
       t + "/root-only/k8s",
       false},
      {"root saves into his folder",
       0,
       {"image", "save", "-name", "tiny", "-file", t + "/root-only/root.tar"},
       t + "/root-only/root.tar",
       true},
      {"root writes documents into his folder",
       0,
       {"kube", "generate", "-o", t + "/root-only/k8s-root"},
       t + "/root-only/k8s-root",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = Vesk(c.as, c.args);
    if (c.written) {
      EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
      // The folder or archive, and the documents the folder got.
      std::vector<std::string> made = {c.made};
      if (const auto at = run.out.find("Wrote "); at != std::string::npos) {
        made.push_back(run.out.substr(at + 6, run.out.find('\n', at) - at - 6));
      }
      for (const auto& path : made) {
        const Owner owner = OwnerOf(path);
        EXPECT_TRUE(owner.exists) << path << "\n" << run.out;
        EXPECT_EQ(owner.uid, c.as) << path;
      }
    } else {
      EXPECT_EQ(run.exit_code, 1) << run.out;
      EXPECT_NE(run.err.find("permission denied"), std::string::npos) << run.err;
      if (!c.made.empty()) {
        EXPECT_FALSE(OwnerOf(c.made).exists) << c.made;
      }
    }
  }
  // Nothing was left in root's archive by the refused save over it.
  EXPECT_EQ(OwnerOf(t + "/secret.tar").uid, 0u);
  EXPECT_EQ(Shell({"tar", "-tf", t + "/secret.tar"}), "");
}

TEST_F(PeerPathsTest, ArchivesAreReadAsTheAskingUser) {
  struct Case {
    const char* name;
    uid_t as;
    std::vector<std::string> args;
    bool imported;
  };
  const std::string t = tmp_.path();
  const std::vector<Case> cases = {
      {"root's archive as a root tarball",
       kAlice,
       {"image", "import", "-name", "stolen", "-rootfs", t + "/secret.tar"},
       false},
      {"root's archive as an image archive",
       kAlice,
       {"image", "import", "-name", "stolen", "-file", t + "/secret.tar"},
       false},
      {"her own root tarball",
       kAlice,
       {"image", "import", "-name", "hers", "-rootfs", t + "/alice/own.tar"},
       true},
      {"root's archive by root",
       0,
       {"image", "import", "-name", "roots", "-rootfs", t + "/secret.tar"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = Vesk(c.as, c.args);
    if (c.imported) {
      EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    } else {
      EXPECT_EQ(run.exit_code, 1) << run.out;
      EXPECT_NE(run.err.find("open " + t + "/secret.tar: permission denied"), std::string::npos)
          << run.err;
      EXPECT_FALSE(files::Exists("/var/lib/vesk/images/stolen"));
    }
  }
}

}  // namespace
}  // namespace vesk
