// The import's side of layer unpacking: references as the common tools read them, link targets
// made relative, the layer format's full rules (replacement, opaque directories, owners and all
// mode bits), crafted layers that must write nothing outside, and the start script.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "api/extract.h"
#include "api/linkrewrite.h"
#include "api/reference.h"
#include "api/startscript.h"
#include "api/tar_builder.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/process.h"

namespace vesk::api {
namespace {

namespace fs = std::filesystem;
using testing::MemoryLayer;
using testing::TarBuilder;

const std::string kDigest = "sha256:" + std::string(64, 'a');

TEST(ImportReferenceTest, ReadsReferencesAsTheCommonToolsDo) {
  unsetenv("VESK_DEFAULT_REGISTRY");
  const struct {
    std::string text, registry, repository, tag;
  } good[] = {
      {"nginx", "registry-1.docker.io", "library/nginx", "latest"},
      {"nginx:1.25-alpine", "registry-1.docker.io", "library/nginx", "1.25-alpine"},
      {"user/app:v1", "registry-1.docker.io", "user/app", "v1"},
      {"docker.io/library/alpine:3.19", "registry-1.docker.io", "library/alpine", "3.19"},
      {"docker.io/alpine", "registry-1.docker.io", "library/alpine", "latest"},
      {"127.0.0.1:5000/team/web/app:2.0", "127.0.0.1:5000", "team/web/app", "2.0"},
      {"localhost/x:1", "localhost", "x", "1"},
      {"quay.io/org/img@" + kDigest, "quay.io", "org/img", kDigest},
      {"host:5000/img:tag@" + kDigest, "host:5000", "img", kDigest},
  };
  // The table shows the rules. A bare name gets registry-1.docker.io, a "library/" prefix and the
  // tag "latest". "docker.io" maps to registry-1.docker.io. A first component with a port or a
  // dot, or "localhost", is the registry. When a tag and a digest both appear, as in
  // "host:5000/img:tag@digest", the digest fills the tag field.
  for (const auto& c : good) {
    auto ref = ParseImportReference(c.text);
    ASSERT_TRUE(ref) << c.text << ": " << ref.error().message();
    EXPECT_EQ(ref->registry, c.registry) << c.text;
    EXPECT_EQ(ref->repository, c.repository) << c.text;
    EXPECT_EQ(ref->tag, c.tag) << c.text;
  }
  // String() gives a digest reference back as written, with no default tag added.
  EXPECT_EQ(ParseImportReference("quay.io/org/img@" + kDigest)->String(),
            "quay.io/org/img@" + kDigest);

  // The rejected inputs are an uppercase name, an empty path component, a digest that is not hex,
  // an empty tag, empty input, an empty repository, a space in the tag and a leading slash. Each
  // must fail with the shared "invalid reference " prefix.
  for (const std::string bad :
       {"Nginx", "a//b:1", "x@sha256:zz", "x:", "", "host:5000/:1", "x:tag with space", "/abs:1"}) {
    auto ref = ParseImportReference(bad);
    ASSERT_FALSE(ref) << bad;
    EXPECT_TRUE(ref.error().message().starts_with("invalid reference ")) << ref.error().message();
  }

  // With the variable set, a bare name resolves against that registry but still gets "library/"
  // and "latest".
  setenv("VESK_DEFAULT_REGISTRY", "127.0.0.1:5999", 1);
  EXPECT_EQ(ParseImportReference("busybox")->String(), "127.0.0.1:5999/library/busybox:latest");
  unsetenv("VESK_DEFAULT_REGISTRY");
}

TEST(LinkRewriteTest, AbsoluteAndClimbingTargetsBecomeRelativeInsideTheImage) {
  const struct {
    std::string dir, target;
    std::optional<std::string> want;
  } cases[] = {
      {"bin", "/bin/busybox", "busybox"},
      {"usr/bin", "/bin/busybox", "../../bin/busybox"},
      {"etc/alternatives", "/usr/bin/vim.basic", "../../usr/bin/vim.basic"},
      {".", "/etc", "etc"},
      {"x", "/", ".."},
      {".", "/", "."},
      {"a/b", "/a/b/c", "c"},
      {"etc", "/../../etc/passwd", "passwd"},
      {"a", "../../../x", "../x"},  // climbing stops at the root, as inside the container
      {".", "../etc/hosts", "etc/hosts"},
      {"usr/lib", "../lib/x", std::nullopt},  // stays inside: kept as the image has it
      {"a/b", "../../c", std::nullopt},
      {"a", "b/../../c", "../c"},  // clean: no name before ".."
      {".", "b/b/b/../../..", "."},
      {"a", "", std::nullopt},
  };
  // dir is the link's directory relative to the image root, and nullopt means the target is kept
  // unchanged. Trace for "usr/lib" and "../lib/x": this resolves to usr/lib/x, which stays inside
  // and is already clean, so it is kept. Trace for "a" and "b/../../c": the target has a name
  // before "..", so it is cleaned lexically to the root's "c" and written as "../c", never passing
  // through b.
  for (const auto& c : cases) {
    EXPECT_EQ(RewriteLinkTarget(c.dir, c.target), c.want) << c.dir << " -> " << c.target;
  }
}

class ConvertTest : public ::testing::Test {
 protected:
  // umask 022 makes the expected modes fixed. The stage sits three levels below "outside", so even
  // a climb out of it lands where Outside() looks. The victim file shows whether anything was
  // overwritten.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    umask(022);
    outside_ = tmp_.Join("outside");
    stage_ = outside_ + "/in1/in2/stage";
    ASSERT_TRUE(files::MkdirAll(stage_));
    ASSERT_TRUE(files::Write(outside_ + "/victim", "keep"));
  }

  Status Convert(const TarBuilder& tar) {
    // A chunk of 300 bytes is smaller than a 512-byte tar header, so every header is split across
    // reads.
    MemoryLayer layer(tar.Build(), Compression::kNone, 300);
    return convertLayer(layer, stage_);
  }

  // Convert, expecting success.
  bool Ok(const TarBuilder& tar) {
    Status st = Convert(tar);
    if (!st) ADD_FAILURE() << st.error().message();
    return static_cast<bool>(st);
  }

  // Lists every path under the temp directory that is not beneath the stage. The prefix needs a
  // trailing slash, so the stage itself is listed. kOutside is exactly what SetUp creates, so any
  // extra or missing path fails the comparison.
  std::set<std::string> Outside() const {
    std::set<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
      const std::string p = e.path().string();
      if (!p.starts_with(stage_ + "/")) found.insert(p.substr(tmp_.path().size()));
    }
    return found;
  }
  const std::set<std::string> kOutside = {"/outside", "/outside/victim", "/outside/in1",
                                          "/outside/in1/in2", "/outside/in1/in2/stage"};

  std::string In(std::string_view rel) const { return stage_ + "/" + std::string(rel); }
  // Uses lstat so that a symlink reports its own owner and mode. On failure it records a failure
  // and returns a zeroed struct.
  static struct stat Stat(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st;
  }

  testing::TempDir tmp_;
  std::string outside_, stage_;
};

TEST_F(ConvertTest, KeepsOwnersModesAndLinksAndMakesLinksRelative) {
  // Owner() sets the owner for the entries that follow it, as the uid and gid checks below show.
  ASSERT_TRUE(Ok(TarBuilder()
                     .Add("./", '5', "", "", 0700)  // the root keeps the store's mode
                     .Dir("bin/")
                     .File("bin/busybox", "ELF", 0755)
                     .Symlink("bin/sh", "/bin/busybox")
                     .Symlink("usr/bin/env", "/bin/busybox")
                     .Symlink("etc/localtime", "../../../../usr/share/zoneinfo/UTC")
                     .Dir("usr/lib")
                     .Symlink("usr/lib64", "lib")
                     .Symlink("usr/lib64/ld.so", "/lib/ld.so")  // placed through a link
                     .Hardlink("bin/ls", "bin/busybox")
                     .Owner(0, 0)
                     .File("usr/bin/passwd", "suid", 04755)
                     .File("usr/bin/wall", "sgid", 02755)
                     .Dir("tmp", 01777)
                     .Owner(1000, 1001)
                     .Dir("home/app", 0750)
                     .File("home/app/.profile", "x", 0640)
                     .Symlink("home/app/link", "/home/app/.profile")
                     .Owner(0, 0)
                     .Add("dev/null", '3', "")
                     .Add("dev/fifo", '6', "")));
  // The absolute "/bin/busybox", placed in bin, becomes the sibling name "busybox".
  EXPECT_EQ(fs::read_symlink(In("bin/sh")), "busybox");
  EXPECT_EQ(fs::read_symlink(In("usr/bin/env")), "../../bin/busybox");
  // Reading through the rewritten link reaches busybox's content inside the stage, not the host's
  // /bin.
  EXPECT_EQ(files::Read(In("usr/bin/env")).value(), "ELF");
  // From etc, four ".." climb past the root and stop there, leaving "../usr/share/zoneinfo/UTC".
  EXPECT_EQ(fs::read_symlink(In("etc/localtime")), "../usr/share/zoneinfo/UTC");
  // The entry named usr/lib64/ld.so lands in usr/lib through the lib64 link. Its target is made
  // relative to that directory.
  EXPECT_EQ(fs::read_symlink(In("usr/lib/ld.so")), "../../lib/ld.so");
  // The hard link shares busybox's inode, so the link count is 2.
  EXPECT_EQ(Stat(In("bin/busybox")).st_nlink, 2u);
  // Conversion keeps the set-user-ID, set-group-ID and sticky bits that extraction strips.
  EXPECT_EQ(Stat(In("usr/bin/passwd")).st_mode & 07777, 04755u);
  EXPECT_EQ(Stat(In("usr/bin/wall")).st_mode & 07777, 02755u);
  EXPECT_EQ(Stat(In("tmp")).st_mode & 07777, 01777u);
  // The archive's "./" entry with mode 0700 does not change the stage directory, which stays at
  // 0755.
  EXPECT_EQ(Stat(stage_).st_mode & 07777, 0755u);
  for (const char* p : {"home/app", "home/app/.profile", "home/app/link"}) {
    EXPECT_EQ(Stat(In(p)).st_uid, 1000u) << p;
    EXPECT_EQ(Stat(In(p)).st_gid, 1001u) << p;
  }
  EXPECT_EQ(Stat(In("home/app")).st_mode & 07777, 0750u);
  EXPECT_EQ(Stat(In("home/app/.profile")).st_mode & 07777, 0640u);
  EXPECT_EQ(fs::read_symlink(In("home/app/link")), ".profile");
  // Device and fifo entries create nothing.
  EXPECT_FALSE(files::Exists(In("dev/null")));
  EXPECT_FALSE(files::Exists(In("dev/fifo")));
  EXPECT_EQ(Outside(), kOutside);
}

TEST_F(ConvertTest, LaterLayersReplaceHideAndKeepAsTheLayerFormatSays) {
  ASSERT_TRUE(Ok(TarBuilder()
                     .File("etc/motd", "hello")
                     .File("shared", "old")
                     .Hardlink("twin", "shared")
                     .Symlink("through", "victim-inside")
                     .File("victim-inside", "keep")
                     .File("opq/old", "o")
                     .File("opq/sub/old", "o")
                     .File("was-file", "f")
                     .File("was-dir/x", "x")
                     .Symlink("was-link", "opq")
                     .File("gone/x", "x")));
  // The second layer runs against what the first left. Writing "shared" replaces the name rather
  // than writing through the hard link. Writing "through" replaces the symlink, not its target.
  // The opaque marker removes earlier-layer entries in opq but keeps what this layer wrote there
  // before and after it.
  ASSERT_TRUE(Ok(TarBuilder()
                     .File("etc/.wh.motd", "")
                     .File("shared", "new")         // the twin keeps the old content
                     .File("through", "own file")   // replaces the link, not its target
                     .File("opq/sub/new", "n")      // written before the marker: kept
                     .File("opq/.wh..wh..opq", "")  // hides the rest of opq below
                     .File("opq/after", "a")
                     .Dir("was-file")  // a directory replaces a file
                     .File("was-file/y", "y")
                     .File("was-dir", "now a file")
                     .Dir("was-link")  // a directory replaces a link
                     .File(".wh.gone", "")
                     .File("x/.wh..wh..plnk", "")));
  EXPECT_FALSE(files::Exists(In("etc/motd")));
  EXPECT_TRUE(files::Exists(In("etc")));
  EXPECT_EQ(files::Read(In("shared")).value(), "new");
  // twin still has the old inode, because the new "shared" is a new file, not a write into the
  // shared inode.
  EXPECT_EQ(files::Read(In("twin")).value(), "old");
  EXPECT_EQ(files::Read(In("through")).value(), "own file");
  // The link was replaced, so its old target keeps its content.
  EXPECT_EQ(files::Read(In("victim-inside")).value(), "keep");
  EXPECT_FALSE(files::Exists(In("opq/old")));
  EXPECT_FALSE(files::Exists(In("opq/sub/old")));
  EXPECT_EQ(files::Read(In("opq/sub/new")).value(), "n");
  EXPECT_EQ(files::Read(In("opq/after")).value(), "a");
  // Neither the opaque marker nor the unknown ".wh..wh..plnk" marker is created as a file.
  EXPECT_FALSE(files::Exists(In("opq/.wh..wh..opq")));
  EXPECT_EQ(files::Read(In("was-file/y")).value(), "y");
  EXPECT_EQ(files::Read(In("was-dir")).value(), "now a file");
  EXPECT_TRUE(S_ISDIR(Stat(In("was-link")).st_mode));
  // ".wh.gone" removes a whole directory, contents included.
  EXPECT_FALSE(files::Exists(In("gone")));
  EXPECT_FALSE(files::Exists(In("x/.wh..wh..plnk")));
  EXPECT_EQ(Outside(), kOutside);
}

// Absolute and climbing links are written relative, so a chain that would lead out stays in;
// names and hard links that leave are refused, and so are whiteouts naming "." or "..".
TEST_F(ConvertTest, CraftedLayersWriteNothingOutside) {
  const struct {
    std::string label;
    TarBuilder tar;
    std::string message;  // empty: the layer is accepted, its writes land inside
  } cases[] = {
      {"dot-dot name", TarBuilder().File("../etc/passwd", "x"),
       R"(archive path "../etc/passwd" escapes the image)"},
      {"absolute name", TarBuilder().File("/etc/passwd", "x"),
       R"(archive path "/etc/passwd" escapes the image)"},
      {"hard link out", TarBuilder().Hardlink("h", "../victim"),
       R"(archive path "../victim" escapes the image)"},
      {"whiteout of the root", TarBuilder().File("keep", "k").File(".wh..", ""),
       R"(archive path ".wh.." escapes the image)"},
      {"whiteout of a parent", TarBuilder().File("d/keep", "k").File("d/.wh..", ""),
       R"(archive path "d/.wh.." escapes the image)"},
      {"whiteout without a name", TarBuilder().File("d/keep", "k").File("d/.wh.", ""),
       R"(archive path "d/.wh." escapes the image)"},
      {"link to the host root", TarBuilder().Symlink("r", "/").File("r/etc/victim", "x"), ""},
      {"climbing chain",
       TarBuilder().Symlink("b", ".").Symlink("a", "b/b/b/../../..").File("a/victim", "x"), ""},
      {"climbing link then file", TarBuilder().Symlink("up", "../../..").File("up/victim", "x"),
       ""},
  };
  // Each case starts on a fresh, empty stage. An empty message means the layer must succeed, and
  // its writes must stay inside.
  for (const auto& c : cases) {
    ASSERT_TRUE(files::RemoveAll(stage_));
    ASSERT_TRUE(files::MkdirAll(stage_));
    Status st = Convert(c.tar);
    // The accepted cases rely on link rewriting. "/" from the root becomes ".", and
    // "b/b/b/../../.." cleans to ".", so r/etc/victim and a/victim land inside the stage.
    if (c.message.empty()) {
      EXPECT_TRUE(st) << c.label << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.label;
      EXPECT_EQ(st.error().message(), c.message) << c.label;
    }
    EXPECT_EQ(Outside(), kOutside) << c.label;
    EXPECT_EQ(files::Read(outside_ + "/victim").value(), "keep") << c.label;
  }
  // The whiteout of the root left what it would have emptied.
  ASSERT_TRUE(files::RemoveAll(stage_));
  ASSERT_TRUE(files::MkdirAll(stage_));
  ASSERT_FALSE(Convert(TarBuilder().File("keep", "k").File(".wh..", "")));
  EXPECT_EQ(files::Read(In("keep")).value(), "k");
}

class StartScriptTest : public ::testing::Test {
 protected:
  // Runs the script with sh from dir, in an environment like the container init's.
  process::Completed Run(const ImageConfig& config, const std::string& dir,
                         std::vector<std::string> args, std::vector<std::string> env = {}) {
    // Writes the generated script with mode 0755 and runs it by path through /bin/sh.
    const std::string script = tmp_.Join("entrypoint.sh");
    EXPECT_TRUE(files::Write(script, StartScript(config), 0755));
    // env -i starts from an empty environment and -C sets the starting directory. Assignments are
    // applied in order, so the second PATH replaces the first, and any PATH given in env would be
    // replaced too.
    std::vector<std::string> argv = {"env", "-i", "-C", dir,
                                     "PATH=/sbin:/bin:/usr/sbin:/usr/bin:/usr/local/bin"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    argv.insert(argv.end(), {"/bin/sh", script});
    argv.insert(argv.end(), args.begin(), args.end());
    process::Command cmd;
    cmd.argv = argv;
    auto done = process::Run(cmd);
    EXPECT_TRUE(done);
    return *done;
  }
  testing::TempDir tmp_;
};

TEST_F(StartScriptTest, AppliesTheConfigurationWithoutInterpretingIt) {
  ASSERT_TRUE(files::MkdirAll(tmp_.Join("work dir")));
  // The Env values hold quotes, a backtick and "$(...)" to show they arrive literally, never
  // expanded. "bad-name=x" has a name that is not a valid variable name. WorkingDir holds a space.
  // In the Entrypoint, "ep" becomes $0 of "sh -c".
  auto config = ParseImageConfig(R"J({"architecture":"amd64","os":"linux","config":{
      "Env":["PATH=/opt/it's/bin:/usr/bin:/bin","GREETING=it's $HOME `id` $(id)","KEEP=image",
             "bad-name=x"],
      "WorkingDir":")J" + tmp_.Join("work dir") +
                                 R"J(",
      "Entrypoint":["/bin/sh","-c","echo \"$0|$*|$GREETING|$KEEP|$PATH|$(pwd)\"","ep"],
      "Cmd":["default","c m d"]}})J");
  ASSERT_TRUE(config) << config.error().message();
  const std::string wd = tmp_.Join("work dir");
  const std::string image_path = "/opt/it's/bin:/usr/bin:/bin";
  // In every case the image's PATH replaces the one Run sets. Started from "/", the script moves
  // to WorkingDir. Started from "/tmp", it stays there. Project arguments replace Cmd, and project
  // env entries, even an empty one, override the image's values.
  const struct {
    std::string label, dir;
    std::vector<std::string> args, env;
    std::string want;
  } cases[] = {
      {"image command",
       "/",
       {},
       {},
       "ep|default c m d|it's $HOME `id` $(id)|image|" + image_path + "|" + wd},
      {"project command",
       "/",
       {"node", "server.js"},
       {},
       "ep|node server.js|it's $HOME `id` $(id)|image|" + image_path + "|" + wd},
      {"project environment and directory",
       "/tmp",
       {"x"},
       {"KEEP=project", "GREETING="},
       "ep|x||project|" + image_path + "|/tmp"},
  };
  for (const auto& c : cases) {
    auto done = Run(*config, c.dir, c.args, c.env);
    EXPECT_EQ(done.out, c.want + "\n") << c.label << ": " << done.err;
    EXPECT_EQ(done.exit_code, 0) << c.label;
  }

  // Without Entrypoint the command itself runs; without any command the start says so.
  ImageConfig only_cmd{.cmd = {"/bin/echo", "from cmd"}};
  // Without an Entrypoint, Cmd is the whole command, and project arguments replace it, program
  // included.
  EXPECT_EQ(Run(only_cmd, "/", {}).out, "from cmd\n");
  EXPECT_EQ(Run(only_cmd, "/", {"/bin/echo", "from project"}).out, "from project\n");
  auto none = Run(ImageConfig{}, "/", {});
  // With no command at all, the script exits 127 and prints the reason on stderr.
  EXPECT_EQ(none.exit_code, 127);
  EXPECT_EQ(none.err,
            "the image names no command (Entrypoint or Cmd) and the project gives none\n");

  // A top-level array and an Env that is not an array are rejected. Null fields are accepted.
  EXPECT_FALSE(ParseImageConfig("[]"));
  EXPECT_FALSE(ParseImageConfig(R"({"config":{"Env":"x"}})"));
  EXPECT_TRUE(ParseImageConfig(R"({"config":{"Env":null,"Cmd":null}})"));
}

// The three fields a start applies beyond the script are read from the configuration; oddly typed
// ones are dropped, never the import.
TEST_F(StartScriptTest, UserStopSignalAndHealthcheckAreReadFromTheConfiguration) {
  auto config = ParseImageConfig(
      R"({"config":{"Cmd":["x"],"User":"app:web","StopSignal":"SIGQUIT","Healthcheck":)"
      R"({"Test":["CMD-SHELL","curl -f localhost"],"Interval":1000000000,"Retries":5}}})");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->user, "app:web");
  EXPECT_EQ(config->stop_signal, "SIGQUIT");
  ASSERT_TRUE(config->healthcheck);
  EXPECT_EQ(config->healthcheck->test,
            (std::vector<std::string>{"CMD-SHELL", "curl -f localhost"}));
  EXPECT_EQ(config->healthcheck->interval, 1000000000);
  EXPECT_EQ(config->healthcheck->retries, 5);

  // Each config has one oddly typed field. It must still parse and keep its Cmd, with no user and
  // no healthcheck.
  for (const char* odd : {R"({"config":{"Cmd":["x"],"User":5}})",
                          R"({"config":{"Cmd":["x"],"Healthcheck":{"Test":"true"}}})",
                          R"({"config":{"Cmd":["x"],"StopSignal":["QUIT"],"User":"app"}})"}) {
    auto dropped = ParseImageConfig(odd);
    ASSERT_TRUE(dropped) << odd;
    EXPECT_EQ(dropped->cmd, std::vector<std::string>{"x"}) << odd;
    EXPECT_EQ(dropped->user, "") << odd;
    EXPECT_FALSE(dropped->healthcheck) << odd;
  }
}

}  // namespace
}  // namespace vesk::api
