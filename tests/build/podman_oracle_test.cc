// The common tools' build as the oracle: podman builds the same Dockerfile from the same context
// and base, and the two images must hold the same tree (paths, types, modes, owners, link targets,
// contents) and the same configuration. Podman runs with its own state in this test's namespace:
// its storage, run and temporary directories are the test's, tmpfs lies over the paths it would
// otherwise share with the host, and its builds have no network.
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "e2e/runtime_fixture.h"
#include "util/jsondecode.h"
#include "util/sha256.h"

namespace vesk {
namespace {

using testing::Cmd;

// Runs podman as the reference builder beside the fixture's daemon. SetUp prepares podman's
// private state, Podman runs it against that state, and Listing reduces a root tree to lines that
// can be compared.
class PodmanOracleTest : public testing::RuntimeFixture {
 protected:
  void SetUp() override {
    // This skip comes before the fixture's own SetUp, so a host without podman sets up nothing and
    // mounts nothing.
    if (access("/usr/bin/podman", X_OK) != 0) GTEST_SKIP() << "podman is not installed";
    RuntimeFixture::SetUp();
    for (const char* d : {"/var/lib/containers", "/var/tmp"}) {
      ASSERT_TRUE(files::MkdirAll(d));
      // A fresh tmpfs on each path leaves podman's default storage and temporary space empty, and
      // nothing written there reaches the host's paths.
      ASSERT_EQ(mount("tmpfs", d, "tmpfs", 0, nullptr), 0) << d;
    }
    // All of podman's state lives below work_, so each test starts podman with no images or
    // containers.
    state_ = work_.path() + "/podman";
    ASSERT_TRUE(files::MkdirAll(state_ + "/tmp"));
    ASSERT_TRUE(files::Write(state_ + "/containers.conf", "[engine]\nevents_logger = \"none\"\n"));
    // With no search registries and short names disabled, podman never resolves a name by
    // searching a registry.
    ASSERT_TRUE(
        files::Write(state_ + "/registries.conf",
                     "unqualified-search-registries = []\nshort-name-mode = \"disabled\"\n"));
  }

  process::Completed Podman(std::vector<std::string> args) {
    // env sets the configuration and temporary paths for podman alone, and --root and --runroot
    // keep its storage and run state under state_.
    std::vector<std::string> argv = {"env",
                                     "CONTAINERS_CONF=" + state_ + "/containers.conf",
                                     "CONTAINERS_REGISTRIES_CONF=" + state_ + "/registries.conf",
                                     "TMPDIR=" + state_ + "/tmp",
                                     "podman",
                                     "--root",
                                     state_ + "/root",
                                     "--runroot",
                                     state_ + "/run",
                                     "--runtime",
                                     "runc",
                                     "--cgroup-manager",
                                     "cgroupfs",
                                     "--events-backend",
                                     "none"};
    argv.insert(argv.end(), args.begin(), args.end());
    process::Command cmd;
    cmd.argv = argv;
    // Output and errors come back together in out, which is why callers print only out on failure.
    cmd.capture = process::Capture::kCombined;
    cmd.timeout = std::chrono::seconds(120);
    return process::Run(cmd).value();
  }

  // One line per entry below root: path, type and mode, owner, and the link target or a digest.
  static std::map<std::string, std::string> Listing(const std::string& root,
                                                    const std::vector<std::string>& skip) {
    // Entries are keyed by their path relative to root, so two trees under different roots compare
    // entry by entry.
    std::map<std::string, std::string> out;
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      // Cutting root's length leaves a leading slash: root + "/etc/passwd" gives "/etc/passwd",
      // the form the skip list uses.
      const std::string rel = it->path().string().substr(root.size());
      bool skipped = false;
      for (const auto& s : skip)
        skipped = skipped || rel == s || rel.starts_with(s + "/");
      if (skipped) {
        // The contents of a skipped real directory are not walked; a symlink to a directory is not
        // followed by the iterator in any case.
        if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
        continue;
      }
      struct stat st {};
      // lstat describes a link itself, not its target; an entry lstat fails on is left out of the
      // listing.
      if (lstat(it->path().c_str(), &st) != 0) continue;
      std::string what;
      if (S_ISLNK(st.st_mode)) {
        // Links compare by their stored target text, so a relative link and an absolute link to
        // the same file differ.
        what = "-> " + fs::read_symlink(it->path()).string();
      } else if (S_ISREG(st.st_mode)) {
        Sha256 h;
        h.Update(files::Read(it->path()).value_or(""));
        // The first 16 hex digits of the SHA-256 stand for the contents. Directories and other
        // types get no digest.
        what = h.HexDigest().substr(0, 16);
      }
      // The octal mode keeps the type bits. A root-owned regular file with mode 644 reads "100644
      // 0:0 " followed by its digest.
      out[rel] = fmt::format("{:o} {}:{} {}", st.st_mode, st.st_uid, st.st_gid, what);
    }
    return out;
  }

  testing::TempDir work_;
  std::string state_;
};

TEST_F(PodmanOracleTest, TheSameDockerfileMakesTheSameTreeAndConfiguration) {
  // The base, for both: a busybox root imported into podman and placed in the store.
  const std::string base = work_.path() + "/base";
  ASSERT_TRUE(testing::MakeBusyboxRoot(base));
  for (const char* applet : {"mkdir", "rm", "chmod", "ln"}) {
    // Relative links beside busybox give the RUN line its mkdir, rm, chmod and ln.
    ASSERT_EQ(symlink("busybox", (base + "/bin/" + applet).c_str()), 0);
  }
  // RUN deletes this file, so both images must agree that it is gone.
  ASSERT_TRUE(files::Write(base + "/etc/gone", "x\n"));
  // The sticky, world-writable /tmp checks that both tools keep special mode bits from the base.
  ASSERT_EQ(chmod((base + "/tmp").c_str(), 01777), 0);
  ASSERT_EQ(Cmd({"tar", "-C", base, "-cf", work_.path() + "/base.tar", "."}), "");
  auto imported = Podman({"import", work_.path() + "/base.tar", "localhost/base"});
  ASSERT_EQ(imported.exit_code, 0) << imported.out;
  // cp -a keeps owners, modes and links, so the store's copy of the base matches what podman
  // imported.
  ASSERT_EQ(Cmd({"cp", "-a", base, "/var/lib/vesk/images/localhost_base"}), "");

  const std::string ctx = work_.path() + "/ctx";
  ASSERT_TRUE(files::MkdirAll(ctx + "/src/deep"));
  ASSERT_TRUE(files::MkdirAll(ctx + "/pkg"));
  ASSERT_TRUE(files::Write(ctx + "/src/deep/a.txt", "a\n"));
  // The file is made executable so that COPY --chmod=640 must replace its mode rather than keep
  // it.
  ASSERT_TRUE(files::Write(ctx + "/src/run.sh", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(files::Write(ctx + "/top.txt", "top\n"));
  ASSERT_TRUE(files::Write(ctx + "/ignored.log", "no\n"));
  ASSERT_EQ(symlink("top.txt", (ctx + "/link.txt").c_str()), 0);
  ASSERT_TRUE(files::Write(ctx + "/pkg/p.txt", "p\n"));
  // ADD unpacks a local tar archive, so /opt/pkg must hold p.txt, not pkg.tar.
  ASSERT_EQ(Cmd({"tar", "-C", ctx + "/pkg", "-cf", ctx + "/pkg.tar", "."}), "");
  ASSERT_TRUE(files::Write(ctx + "/.dockerignore", "*.log\n"));
  ASSERT_TRUE(
      files::Write(ctx + "/Dockerfile",
                   "FROM localhost/base\n"
                   "ARG V=1\n"
                   "ENV A=1 B=\"two words\"\n"
                   "WORKDIR /app\n"
                   "COPY --chown=1000:50 --chmod=640 src/ ./src/\n"
                   "COPY top.txt link.txt ./\n"
                   "COPY *.log /logs/\n"
                   "ADD pkg.tar /opt/pkg/\n"
                   "RUN mkdir -p /app/made && echo \"$A $B $V\" > /app/made/out && rm /etc/gone && "
                   "chmod 700 /app/made && ln -s ../top.txt /app/made/rel\n"
                   "USER 1000:50\n"
                   "EXPOSE 8080 53/udp\n"
                   "LABEL k=v \"x y\"=z\n"
                   "VOLUME /data\n"
                   "STOPSIGNAL SIGINT\n"
                   "ENTRYPOINT [\"/bin/sh\", \"-c\"]\n"
                   "CMD [\"echo hi\"]\n"));
  ASSERT_TRUE(files::Write(ctx + "/app.log", "logged\n"));
  // This replaces the earlier .dockerignore. At build time only ignored.log is excluded, so COPY
  // *.log copies app.log alone.
  ASSERT_TRUE(files::Write(ctx + "/.dockerignore", "ignored.log\n"));

  // Both builds run only after the context is final, so they read the same files.
  auto ours = Vesk(ctx, {"build", "-name", "oracle"});
  ASSERT_EQ(ours.exit_code, 0) << ours.out << ours.err;
  auto theirs = Podman({"build", "--network", "none", "-t", "localhost/oracle", ctx});
  ASSERT_EQ(theirs.exit_code, 0) << theirs.out;
  // export works on a container, so one is created from the image without being started.
  auto created = Podman({"create", "--name", "oracle", "localhost/oracle"});
  ASSERT_EQ(created.exit_code, 0) << created.out;
  const std::string exported = work_.path() + "/theirs";
  ASSERT_TRUE(files::MkdirAll(exported));
  ASSERT_EQ(Podman({"export", "-o", work_.path() + "/theirs.tar", "oracle"}).exit_code, 0);
  // --numeric-owner keeps uid and gid numbers as archived instead of mapping names through this
  // host. -p keeps modes. Listing compares both.
  ASSERT_EQ(Cmd({"tar", "--numeric-owner", "-xpf", work_.path() + "/theirs.tar", "-C", exported}),
            "");

  // What each tool adds of its own: our start script, podman's mount points of a container.
  const std::vector<std::string> skip = {
      "/entrypoint.sh", "/run",  "/etc/hosts", "/etc/hostname", "/etc/resolv.conf",
      "/dev",           "/proc", "/sys",       "/data"};
  const auto want = Listing(exported, skip);
  const auto got = Listing("/var/lib/vesk/images/oracle", skip);
  for (const auto& [path, entry] : want) {
    const auto it = got.find(path);
    // Every podman entry must exist in ours with the same line; a missing one shows as "missing"
    // against the expected line.
    EXPECT_EQ(it == got.end() ? "missing" : it->second, entry) << path;
  }
  for (const auto& [path, entry] : got) {
    // The reverse pass catches entries that only our build made.
    EXPECT_TRUE(want.contains(path)) << path << " only in ours: " << entry;
  }

  auto inspected = Podman({"image", "inspect", "--format", "{{json .Config}}", "localhost/oracle"});
  ASSERT_EQ(inspected.exit_code, 0) << inspected.out;
  auto their_config = json::Parse(inspected.out).value();
  auto our_text = files::Read("/var/lib/vesk/image-configs/oracle.json").value();
  // Our store keeps the same fields inside a "config" object.
  auto our_config = json::Parse(our_text).value()["config"];
  for (const char* key : {"Env", "Cmd", "Entrypoint", "WorkingDir", "User", "ExposedPorts",
                          "Labels", "StopSignal", "Volumes"}) {
    // An absent key becomes an empty value on either side, so absence matches absence but not a
    // present field.
    json::Value theirs_value = their_config.contains(key) ? their_config[key] : json::Value();
    json::Value ours_value = our_config.contains(key) ? our_config[key] : json::Value();
    // Podman adds the default PATH to an image whose base sets none.
    if (std::string(key) == "Env" && theirs_value.is_array()) {
      json::Value kept = json::Value::array();
      for (const auto& e : theirs_value) {
        // Each Env entry is read as a string, and only PATH entries are dropped.
        if (!e.get<std::string>().starts_with("PATH=")) kept.push_back(e);
      }
      theirs_value = kept;
    }
    if (std::string(key) == "Labels" && theirs_value.is_object()) {
      theirs_value.erase("io.buildah.version");  // the tool's own
    }
    // Comparing serialized text requires arrays to match element by element and in order.
    EXPECT_EQ(ours_value.dump(), theirs_value.dump()) << key;
  }
}

}  // namespace
}  // namespace vesk
