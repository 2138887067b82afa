// `vesk image import -rootfs`: plain root tarballs, plain, gzip and zstd, converted as imported
// layers are, with -cmd as the image's command.
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/runtime_fixture.h"

namespace vesk {
namespace {

using testing::Cmd;

class RootfsImportTest : public testing::RuntimeFixture {};

TEST_F(RootfsImportTest, TarballsOfEachCompressionBecomeImages) {
  testing::TempDir work;
  const std::string root = work.path() + "/root";
  ASSERT_TRUE(testing::MakeBusyboxRoot(root));
  ASSERT_TRUE(files::Write(root + "/etc/owned", "x\n"));
  // These owner numbers must survive every compression; the loop checks them.
  ASSERT_EQ(chown((root + "/etc/owned").c_str(), 1000, 50), 0);
  ASSERT_TRUE(files::Write(root + "/bin/tool", "#!/bin/sh\n", 0755));
  // The setuid bit checks that special mode bits survive the import.
  ASSERT_EQ(chmod((root + "/bin/tool").c_str(), 04755), 0);
  // This absolute link must come out relative: readlink has to print busybox, not /bin/busybox.
  ASSERT_EQ(symlink("/bin/busybox", (root + "/bin/abs").c_str()), 0);

  struct Case {
    std::string name;
    std::vector<std::string> tar;  // flags that make the archive
    std::vector<std::string> import;
    std::string start;  // a line the start script holds
  };
  const std::vector<Case> cases = {
      {"plain", {"-cf"}, {}, "echo 'the image names no command"},
      {"gzip", {"-czf"}, {"-cmd", "[\"/bin/sleep\", \"60\"]"}, "set -- '/bin/sleep' '60'"},
      {"zstd", {"--zstd", "-cf"}, {"-cmd", "[\"/bin/echo\"]"}, "set -- '/bin/echo'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = work.path() + "/" + c.name + ".tar";
    std::vector<std::string> tar = {"tar", "-C", root};
    tar.insert(tar.end(), c.tar.begin(), c.tar.end());
    // The archive name follows the flags, and "." puts root's contents at the top of the tarball.
    tar.insert(tar.end(), {archive, "."});
    ASSERT_EQ(Cmd(tar), "");
    std::vector<std::string> args = {"image", "import", "-name", c.name, "-rootfs", archive};
    args.insert(args.end(), c.import.begin(), c.import.end());
    auto imported = Vesk(work.path(), args);
    ASSERT_EQ(imported.exit_code, 0) << imported.out << imported.err;
    EXPECT_TRUE(imported.out.ends_with("Image " + c.name + " imported\n")) << imported.out;
    const std::string image = "/var/lib/vesk/images/" + c.name;
    struct stat st {};
    ASSERT_EQ(lstat((image + "/etc/owned").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 50u);
    ASSERT_EQ(lstat((image + "/bin/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    EXPECT_EQ(Cmd({"readlink", image + "/bin/abs"}), "busybox\n");
    // Without -cmd, the start script says the image names no command. With -cmd, each argument of
    // the JSON list appears quoted after set --.
    EXPECT_NE(files::Read(image + "/entrypoint.sh").value_or("").find(c.start), std::string::npos)
        << files::Read(image + "/entrypoint.sh").value_or("");
  }
  // The command given is what up starts.
  const std::string dir = Project("gz", "USE_IMAGE gzip\nNAME gz\n");
  // The gzip image runs /bin/sleep 60, which keeps the container up long enough for ps to list it.
  auto up = Vesk(dir, {"up"});
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  EXPECT_NE(Vesk(dir, {"ps"}).out.find("gz"), std::string::npos);
  EXPECT_EQ(Vesk(dir, {"down", "-time", "0"}).out, "Container stopped\n");

  const std::string fifo = work.path() + "/fifo";
  // A FIFO is not a regular file, and it is the path in every refusal. Only the first case reaches
  // the file check; the other cases show that flag errors come before the path is examined.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::pair<std::vector<std::string>, std::string>> refusals = {
      {{"-rootfs", fifo}, fifo + " is not a regular file\n"},
      {{"-rootfs", fifo, "-ref", "x/y:1"}, "-rootfs takes neither -ref nor -file\n"},
      {{"-file", fifo, "-cmd", "[\"x\"]"}, "-cmd is for -rootfs only\n"},
      {{"-rootfs", fifo, "-cmd", "ls"}, "-cmd \"ls\" is not a JSON list of strings\n"},
  };
  for (const auto& [flags, message] : refusals) {
    std::vector<std::string> args = {"image", "import", "-name", "refused"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto refused = Vesk(work.path(), args);
    // Each refusal exits with 1 and prints exactly its message on stderr.
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, message);
  }
  ExpectNothingLeft();
}

}  // namespace
}  // namespace vesk
