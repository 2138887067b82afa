// vesk image import through a running veskd: a multi-layer image on the local TLS registry (with
// absolute and climbing links, a hard link across layers, whiteouts, an opaque directory, a
// set-user-ID file, owners, Env, WorkingDir and Cmd), the same image as docker-archive,
// oci-archive and OCI layout written by skopeo, the failures that must leave nothing behind,
// and projects started on the imported image serving through a published port.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "api/lock.h"
#include "api/tar_builder.h"
#include "image/fake_image.h"
#include "image/fake_registry.h"
#include "image/import_fixture.h"
#include "image/test_registry.h"
#include "support/busybox_root.h"
#include "support/temp_dir.h"
#include "support/veskd_process.h"
#include "util/files.h"

namespace vesk {
namespace {

TEST_F(ImportTest, RegistryAndArchivesGiveTheSameConvertedImage) {
  auto imported = Vesk({"image", "import", "-name", "app", "-ref", "127.0.0.1:5000/team/app:v2"});
  ASSERT_EQ(imported.exit_code, 0) << imported.out << imported.err;
  EXPECT_TRUE(imported.out.ends_with("\r\33[KImporting image app done\nImage app imported\n"))
      << imported.out;

  const std::string app = std::string(kImages) + "/app";
  const auto link = [&](const std::string& p) { return Shell({"readlink", app + p}); };
  const auto mode = [&](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(lstat((app + p).c_str(), &st), 0) << p;
    return st;
  };
  EXPECT_EQ(link("/bin/sh"), "busybox\n");
  EXPECT_EQ(link("/usr/bin/env"), "../../bin/busybox\n");
  EXPECT_EQ(link("/etc/localtime"), "../usr/share/zoneinfo/UTC\n");
  EXPECT_FALSE(files::Exists(app + "/etc/motd"));
  EXPECT_FALSE(files::Exists(app + "/opq/old"));
  EXPECT_EQ(files::Read(app + "/opq/new").value(), "visible");
  EXPECT_FALSE(files::Exists(app + "/dev/console"));
  EXPECT_EQ(mode("/usr/bin/su").st_mode & 07777, 04755u);
  EXPECT_EQ(mode("/tmp").st_mode & 07777, 01777u);
  EXPECT_EQ(mode("/bin/busybox").st_nlink, 2u);
  EXPECT_EQ(mode("/www/index.html").st_uid, 33u);
  EXPECT_EQ(mode("/entrypoint.sh").st_mode & 07777, 0755u);
  EXPECT_NE(files::Read(app + "/entrypoint.sh").value().find("set -- 'httpd' '-f' '-p' '80'"),
            std::string::npos);
  // Listed, and refused a second time unless replaced.
  EXPECT_NE(Vesk({"image", "list"}).out.find("\napp "), std::string::npos);
  auto again = Vesk({"image", "import", "-name", "app", "-ref", "127.0.0.1:5000/team/app:v2"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "image \"app\" already exists\n");
  const std::string want = Tree(app);

  const std::string docker_tar = tmp_.Join("app-docker.tar");
  const std::string oci_tar = tmp_.Join("app-oci.tar");
  const std::string oci_dir = tmp_.Join("app-oci");
  ASSERT_EQ(Skopeo("docker-archive:" + docker_tar + ":team/app:v2"), "");
  ASSERT_EQ(Skopeo("oci-archive:" + oci_tar), "");
  ASSERT_EQ(Skopeo("oci:" + oci_dir), "");
  const std::string zstd_dir = tmp_.Join("app-zstd");
  ASSERT_EQ(Skopeo("oci:" + zstd_dir, {"--dest-compress", "--dest-compress-format", "zstd"}), "");
  for (const auto& [name, path] : {std::pair{"fromdocker", docker_tar},
                                   {"fromocitar", oci_tar},
                                   {"fromocidir", oci_dir},
                                   {"fromzstd", zstd_dir}}) {
    auto done = Vesk({"image", "import", "-name", name, "-file", path});
    ASSERT_EQ(done.exit_code, 0) << name << ": " << done.out << done.err;
    EXPECT_EQ(Tree(std::string(kImages) + "/" + name), want) << name;
  }
  // Replaced in place from another archive; the old content goes.
  ASSERT_TRUE(files::Write(app + "/stale", "x"));
  auto replaced = Vesk({"image", "import", "-name", "app", "-file", oci_tar, "-replace"});
  ASSERT_EQ(replaced.exit_code, 0) << replaced.err;
  EXPECT_EQ(Tree(app), want);
  EXPECT_EQ(Store(), "app\nfromdocker\nfromocidir\nfromocitar\nfromzstd\n");
  EXPECT_NE(Shell({"grep", "-r", "tar+zstd", zstd_dir}), "");  // the layers really are zstd
}

// A truncated or crafted archive fails with a clear message and leaves no staging directory, no
// lock and no image; a crafted layer writes nothing outside the staging directory.
TEST_F(ImportTest, BadInputFailsAndLeavesNothingBehind) {
  const std::string oci_dir = tmp_.Join("oci");
  ASSERT_EQ(Skopeo("oci:" + oci_dir), "");
  const std::string docker_tar = tmp_.Join("d.tar");
  ASSERT_EQ(Skopeo("docker-archive:" + docker_tar), "");
  const std::string whole = files::Read(docker_tar).value();
  ASSERT_TRUE(files::Write(tmp_.Join("cut.tar"), whole.substr(0, whole.size() / 2)));
  ASSERT_TRUE(files::MkdirAll(tmp_.Join("empty")));

  // A layout whose first layer blob is damaged: its digest no longer matches.
  const std::string bad_blob = tmp_.Join("badblob");
  ASSERT_EQ(Shell({"cp", "-r", oci_dir, bad_blob}), "");
  // The largest blob is the base layer, with busybox in it.
  const std::string base_digest =
      Shell({"sh", "-c", "ls -S \"$1\"/blobs/sha256 | head -1 | tr -d '\\n'", "-", bad_blob});
  ASSERT_EQ(base_digest.size(), 64u);
  ASSERT_TRUE(files::Write(bad_blob + "/blobs/sha256/" + base_digest,
                           testing::Compress(TarBuilder().File("x", "y").Build(), "gzip")));

  // A docker-archive whose layer climbs out of the image with a name and through a link chain.
  const std::string config = R"({"architecture":"amd64","os":"linux","config":{}})";
  const auto crafted = [&](const TarBuilder& layer) {
    return TarBuilder()
        .File("manifest.json", R"([{"Config":"c.json","RepoTags":["x:1"],"Layers":["l.tar"]}])")
        .File("c.json", config)
        .File("l.tar", layer.Build())
        .Build();
  };
  ASSERT_TRUE(files::Write(tmp_.Join("escape.tar"),
                           crafted(TarBuilder().File("ok", "fine").File("../../../escape", "x"))));
  ASSERT_TRUE(
      files::Write(tmp_.Join("chain.tar"), crafted(TarBuilder()
                                                       .Symlink("b", ".")
                                                       .Symlink("a", "b/b/b/../../../..")
                                                       .Hardlink("h", "../../../etc/passwd"))));
  ASSERT_TRUE(
      files::Write(tmp_.Join("noshell.tar"), crafted(TarBuilder().File("bin/true", "x", 0755))));

  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-ref", "127.0.0.1:5000/team/missing:v2"},
       "GET https://127.0.0.1:5000/v2/team/missing/manifests/v2: MANIFEST_UNKNOWN: manifest "
       "unknown"},
      {{"-ref", "127.0.0.1:5000/Team/app:v2"},
       "invalid reference \"127.0.0.1:5000/Team/app:v2\": repository can only contain "
       "lower-case letters, digits and the separators . _ - /"},
      {{"-ref", "127.0.0.1:5000/team/app@sha256:" + std::string(64, '0')},
       "GET https://127.0.0.1:5000/v2/team/app/manifests/sha256:" + std::string(64, '0') +
           ": MANIFEST_UNKNOWN: manifest unknown"},
      {{"-file", tmp_.Join("absent.tar")},
       "open " + tmp_.Join("absent.tar") + ": no such file or directory"},
      {{"-file", tmp_.Join("empty")},
       tmp_.Join("empty") +
           " is not an image archive: it holds neither manifest.json (docker-archive) nor "
           "index.json (OCI layout)"},
      {{"-file", certs_.ca}, ""},  // not a tar: the archive reader's own words
      {{"-file", tmp_.Join("cut.tar")}, ""},
      {{"-file", bad_blob}, ""},
      {{"-file", tmp_.Join("escape.tar")}, "archive path \"../../../escape\" escapes the image"},
      {{"-file", tmp_.Join("chain.tar")}, "archive path \"../../../etc/passwd\" escapes the image"},
      {{"-file", tmp_.Join("noshell.tar")},
       "the image has no /bin/sh, which the start script written for it needs"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"image", "import", "-name", "bad"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto done = Vesk(args);
    EXPECT_EQ(done.exit_code, 1) << c.args.back();
    if (!c.err.empty()) {
      EXPECT_EQ(done.err, c.err + "\n") << c.args.back();
    } else {
      EXPECT_NE(done.err, "") << c.args.back();
    }
    EXPECT_EQ(Store(), "") << c.args.back() << ": " << done.err;
  }
  EXPECT_FALSE(files::Exists(tmp_.Join("escape")));
  EXPECT_FALSE(files::Exists("/var/lib/escape"));
  EXPECT_FALSE(files::Exists("/var/escape"));
  EXPECT_NE(files::Read("/etc/passwd").value_or(""), "");
  // A pull of the same name running: the import waits for nothing and changes nothing.
  {
    auto lock = api::PullLock::Acquire(std::string(kImages) + "/bad.lock");
    ASSERT_TRUE(lock);
    auto busy = Vesk({"image", "import", "-name", "bad", "-file", oci_dir});
    EXPECT_EQ(busy.err, "image is currently downloading\n");
    EXPECT_EQ(Store(), "bad.lock\n");
  }
  auto blob = Vesk({"image", "import", "-name", "bad", "-file", bad_blob});
  EXPECT_NE(blob.err.find(": digest mismatch (got sha256:"), std::string::npos) << blob.err;
}

TEST_F(ImportTest, ProjectsRunOnTheImportedImage) {
  auto imported = Vesk({"image", "import", "-name", "app", "-ref", "127.0.0.1:5000/team/app:v2"});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  testing::TempDir projects;
  const auto page = [](int port) {
    std::string got;
    for (int i = 0; i < 100; ++i) {
      got = Shell({"busybox", "wget", "-qO-", "http://127.0.0.1:" + std::to_string(port) + "/"});
      if (got.starts_with("hello")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
  };
  const struct {
    std::string name, veskfile, page;
    int port;
  } cases[] = {
      // The image's Cmd in its WorkingDir, the binary found on the image's PATH.
      {"plain", "USE_IMAGE app\nNAME plain\nOPEN_PORT 8080:80\n", "hello from import\n", 8080},
      // The project's command replaces Cmd; the image's directory still applies.
      {"cmd",
       "USE_IMAGE app\nNAME cmd\nOPEN_PORT 8081:80\n"
       "START_WITH [\"httpd\", \"-f\", \"-p\", \"80\", \"-h\", \"/other\"]\n",
       "hello from the project command\n", 8081},
  };
  for (const auto& c : cases) {
    const std::string dir = projects.Join(c.name);
    ASSERT_TRUE(files::MkdirAll(dir));
    ASSERT_TRUE(files::Write(dir + "/VeskFile", c.veskfile));
    auto up = RunProgram("env", {"-C", dir, kVesk, "up"});
    ASSERT_EQ(up.exit_code, 0) << c.name << ": " << up.out << up.err;
    EXPECT_EQ(page(c.port), c.page) << c.name;
    // The server was started with the image's environment.
    auto env = RunProgram(
        "env", {"-C", dir, kVesk, "exec", "-name", c.name, "--", "cat", "/proc/1/environ"});
    EXPECT_NE(env.out.find(std::string("GREETING=hello\0", 15)), std::string::npos) << env.out;
    // An image in use is not replaced under its containers.
    auto replace =
        Vesk({"image", "import", "-name", "app", "-ref", "127.0.0.1:5000/team/app:v2", "-replace"});
    EXPECT_TRUE(replace.err.starts_with("image app is used by [")) << replace.err;
    auto down = RunProgram("env", {"-C", dir, kVesk, "down"});
    EXPECT_EQ(down.out, "Container stopped\n") << c.name << ": " << down.err;
  }
}

// An imported image's User, StopSignal and Healthcheck apply to its containers unless the
// VeskFile says otherwise: the process, its exec and its checks run as the image's user (with the
// groups the image's own /etc/group gives it), the stop sends the image's signal, and `up -wait`
// waits for the image's check.
TEST_F(ImportTest, TheImagesUserStopSignalAndHealthcheckApply) {
  ASSERT_TRUE(PushConfigured());
  auto imported = Vesk({"image", "import", "-name", "conf", "-ref", "127.0.0.1:5000/team/conf:v1"});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  testing::TempDir projects;
  const struct {
    std::string name, veskfile;
    bool healthy;           // up -wait succeeds
    std::string end;        // how ps -a shows the end after down
    std::string pid = "1";  // the project's process in the container
  } cases[] = {
      {"image", "USE_IMAGE conf\nNAME image\n", true, "exited (7)"},
      // The init stays root to pass the signal on; its child, the project's process, does not.
      {"init", "USE_IMAGE conf\nNAME init\nINIT on\n", true, "exited (7)", "2"},
      // The VeskFile's own stop signal and check win; the user stays the image's.
      {"project",
       "USE_IMAGE conf\nNAME project\nSTOP_SIGNAL SIGUSR1\n"
       "HEALTHCHECK interval=100ms retries=1 [\"false\"]\n"
       "START_WITH [\"sh\", \"-c\", \"trap 'exit 8' USR1; trap '' TERM; while :; do sleep 0.1; "
       "done\"]\n",
       false, "exited (8)", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = projects.Join(c.name);
    ASSERT_TRUE(files::MkdirAll(dir));
    ASSERT_TRUE(files::Write(dir + "/VeskFile", c.veskfile));
    auto up = RunProgram("env", {"-C", dir, kVesk, "up", "-wait"});
    EXPECT_EQ(up.exit_code == 0, c.healthy) << up.out << up.err;
    if (!c.healthy) {
      EXPECT_NE(up.err.find("is unhealthy"), std::string::npos) << up.err;
    }
    const auto exec = [&](std::vector<std::string> argv) {
      std::vector<std::string> args = {"-C", dir, kVesk, "exec", "-name", c.name, "--"};
      args.insert(args.end(), argv.begin(), argv.end());
      return RunProgram("env", args).out;
    };
    EXPECT_EQ(exec({"id", "-u"}), "1000\n");
    EXPECT_EQ(exec({"id", "-g"}), "1000\n");
    const std::string status = exec({"cat", "/proc/" + c.pid + "/status"});
    EXPECT_NE(status.find("\nUid:\t1000\t1000\t1000\t1000\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nGid:\t1000\t1000\t1000\t1000\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nGroups:\t2000 \n"), std::string::npos) << status;
    const auto began = std::chrono::steady_clock::now();
    auto down = RunProgram("env", {"-C", dir, kVesk, "down"});
    EXPECT_EQ(down.exit_code, 0) << down.err;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    const std::string ps = RunProgram("env", {"-C", dir, kVesk, "ps", "-a"}).out;
    EXPECT_NE(ps.find(c.end), std::string::npos) << ps;
  }
  // A user the image's accounts do not know fails the start with its reason.
  ASSERT_TRUE(files::Write("/var/lib/vesk/image-configs/conf.json",
                           R"({"config":{"User":"nobody-here"}})"));
  const std::string dir = projects.Join("unknown");
  ASSERT_TRUE(files::MkdirAll(dir));
  ASSERT_TRUE(files::Write(dir + "/VeskFile", "USE_IMAGE conf\n"));
  auto up = RunProgram("env", {"-C", dir, kVesk, "up"});
  EXPECT_NE(up.exit_code, 0);
  EXPECT_NE(up.err.find("user nobody-here is not in the image's /etc/passwd"), std::string::npos)
      << up.err;
}

// A FIFO given as the archive, or inside an OCI layout, is refused at once: the daemon never
// waits for a writer, and the image's lock is free again for the next import.
TEST_F(ImportTest, FifosAreRefusedWithoutWaiting) {
  const std::string fifo = tmp_.Join("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string layout = tmp_.Join("layout");
  ASSERT_TRUE(files::MkdirAll(layout));
  ASSERT_TRUE(files::Write(layout + "/oci-layout", R"({"imageLayoutVersion":"1.0.0"})"));
  ASSERT_EQ(mkfifo((layout + "/index.json").c_str(), 0600), 0);
  const struct {
    std::string path, err;
  } cases[] = {
      {fifo, fifo + " is not an image archive: not a file or directory\n"},
      {layout, layout + "/index.json is not a regular file\n"},
  };
  for (const auto& c : cases) {
    auto done = VeskWithin10s({"image", "import", "-name", "fifo", "-file", c.path});
    EXPECT_EQ(done.exit_code, 1) << c.path;
    EXPECT_EQ(done.err, c.err) << c.path;
    EXPECT_TRUE(!files::Exists(kImages) || Store().empty()) << c.path << ": " << Store();
  }
  auto next =
      VeskWithin10s({"image", "import", "-name", "fifo", "-ref", "127.0.0.1:5000/team/app:v2"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(Store(), "fifo\n");
}

// A pull keeps refusing the links of an ordinary image, and says what converts them.
TEST_F(ImportTest, ThePullNamesTheImportForLinksItRefuses) {
  auto pulled = Vesk({"image", "pull", "-name", "app"});
  EXPECT_EQ(pulled.exit_code, 1);
  EXPECT_EQ(pulled.err,
            "symlink \"/bin/busybox\" points outside the image: use vesk image import, which "
            "converts such links\n");
  EXPECT_EQ(Store(), "");
  auto imported = Vesk({"image", "import", "-name", "app", "-ref", "127.0.0.1:5000/vesk/app:1.0"});
  EXPECT_EQ(imported.exit_code, 0) << imported.err;
}

// A registry on loopback serving team/app:1.0, one layer with a /bin/sh of "new", whose layer
// waits until the test lets it go (at the latest when this ends, so no import waits for ever).
class SlowRegistry {
 public:
  SlowRegistry(const testing::TestCerts& certs, int port) : reg_(certs, port) {
    reg_.Serve("/v2/", {200, "{}", {}});
    const std::string layer =
        testing::Compress(TarBuilder().Dir("bin").File("bin/sh", "new", 0755).Build(), "gzip");
    blob_ = "/v2/team/app/blobs/" + Publish(reg_, "team/app", {.layers = {layer}})[0];
    reg_.Route(blob_, [released = released_, layer](const testing::FakeRequest&) {
      released.wait();
      return testing::FakeReply{200, layer, {}};
    });
  }
  ~SlowRegistry() { Release(); }

  std::string ref() const { return reg_.host() + "/team/app:1.0"; }
  /// Whether the layer has been asked for within 10 s.
  bool WaitForTheLayer() {
    const auto asked = [&] {
      const auto seen = reg_.Requests();
      return std::find(seen.begin(), seen.end(), blob_) != seen.end();
    };
    for (int i = 0; i < 1000 && !asked(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return asked();
  }
  void Release() {
    if (!done_) release_.set_value();
    done_ = true;
  }

 private:
  testing::FakeRegistry reg_;
  std::string blob_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool done_ = false;
};

// While a pull or an import downloads, its staging directory and lock are no images: the list
// leaves them out, and no request can name them (a delete would remove the staging directory).
TEST_F(ImportTest, StagingAndLockEntriesAreNoImages) {
  std::future<process::Completed> import;  // ends after the registry has let its layer go
  SlowRegistry slow(certs_, 5001);
  import = std::async(std::launch::async, [ref = slow.ref()] {
    return Vesk({"image", "import", "-name", "app", "-ref", ref});
});
ASSERT_TRUE(slow.WaitForTheLayer());
ASSERT_EQ(Store(), "app.lock\napp.tmp\n");
EXPECT_EQ(Vesk({"image", "list"}).out, "\nNAME  SIZE  PATH\n\n");
const struct {
  std::vector<std::string> args;
  std::string name;
} refused[] = {
    {{"image", "delete", "-name", "app.tmp"}, "app.tmp"},
    {{"image", "pull", "-name", "app.lock"}, "app.lock"},
    {{"image", "import", "-name", "app.tmp", "-ref", "127.0.0.1:5000/team/app:v2"}, "app.tmp"},
};
for (const auto& c : refused) {
  auto done = Vesk(c.args);
  EXPECT_EQ(done.exit_code, 1) << c.args[1];
  EXPECT_EQ(done.err, "image name \"" + c.name +
                          "\" is not allowed (names ending in .tmp or .lock are the store's own)\n")
      << c.args[1];
}
EXPECT_EQ(Store(), "app.lock\napp.tmp\n");
slow.Release();
auto imported = import.get();
EXPECT_EQ(imported.exit_code, 0) << imported.err;
EXPECT_EQ(Store(), "app\n");
}  // namespace

// A container started while a replacing import downloads keeps its root: the import, which
// found no user before its download, finds this one at the swap and leaves the old tree.
TEST_F(ImportTest, AReplaceLeavesTheTreeOfAContainerStartedDuringItsDownload) {
  auto imported = Vesk({"image", "import", "-name", "app", "-ref", "127.0.0.1:5000/team/app:v2"});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  std::future<process::Completed> replace;  // ends after the registry has let its layer go
  SlowRegistry slow(certs_, 5001);
  replace = std::async(std::launch::async, [ref = slow.ref()] {
    return Vesk({"image", "import", "-name", "app", "-ref", ref, "-replace"});
  });
  ASSERT_TRUE(slow.WaitForTheLayer());

  testing::TempDir projects;
  const std::string dir = projects.Join("during");
  ASSERT_TRUE(files::MkdirAll(dir));
  ASSERT_TRUE(
      files::Write(dir + "/VeskFile",
                   "USE_IMAGE app\nNAME during\nSTART_WITH [\"sh\", \"-c\", \"trap 'exit 143' "
                   "TERM; while true; do sleep 0.1; done\"]\n"));
  auto up = RunProgram("env", {"-C", dir, kVesk, "up"});
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  std::string id = Shell({"ls", "/var/lib/vesk/containers"});
  ASSERT_TRUE(id.ends_with('\n')) << id;
  id.pop_back();

  slow.Release();
  auto replaced = replace.get();
  EXPECT_EQ(replaced.exit_code, 1);
  EXPECT_EQ(replaced.err, "image app is used by [" + id + "]\n");
  EXPECT_EQ(Store(), "app\n");
  auto page = RunProgram(
      "env", {"-C", dir, kVesk, "exec", "-name", "during", "--", "cat", "/www/index.html"});
  EXPECT_EQ(page.out, "hello from import\n") << page.err;
  auto down = RunProgram("env", {"-C", dir, kVesk, "down"});
  EXPECT_EQ(down.out, "Container stopped\n") << down.err;

  // With the container gone the same replace goes through.
  auto again = Vesk({"image", "import", "-name", "app", "-ref", slow.ref(), "-replace"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(files::Read(std::string(kImages) + "/app/bin/sh").value_or(""), "new");
}

}  // namespace vesk
}  // namespace vesk
