// Runs inside the test sandbox: registries, state and volume data at their fixed paths.
#include "container/volumes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "container/record.h"
#include "util/files.h"
#include "volume/registry.h"

// posix_spawnp passes this process's environment to the child through this array.
extern char** environ;

namespace vesk::container {
namespace {

// A child process; with in_pid_namespace it is the init of a PID namespace of its own, as a
// container's first process is.
class Child {
 public:
  // Runs sleep 30 directly, or under unshare with --pid and --fork so that sleep is process 1 of a
  // new PID namespace; in that case pid_ is the forked child rather than unshare.
  explicit Child(bool in_pid_namespace) {
    std::vector<const char*> argv;
    if (in_pid_namespace)
      argv = {"unshare", "--pid", "--fork", "sleep", "30"};
    else
      argv = {"sleep", "30"};
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&spawned_, argv[0], nullptr, nullptr,
                           const_cast<char* const*>(argv.data()), environ),
              0);
    pid_ = spawned_;
    // unshare forks only after it has been spawned, so its child is found by polling.
    if (in_pid_namespace) pid_ = FirstChild(spawned_);
  }
  // Kills both processes, since killing unshare alone may leave its child running, but reaps only
  // spawned_, the one child of this process.
  ~Child() {
    kill(spawned_, SIGKILL);
    if (pid_ != spawned_) kill(pid_, SIGKILL);
    waitpid(spawned_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  // Polls the children list of the parent's main thread every 5 ms for up to 500 tries, about 2.5
  // seconds, and returns the first listed pid, or -1 if none appears.
  static pid_t FirstChild(pid_t parent) {
    for (int i = 0; i < 500; ++i) {
      auto kids = files::Read(fmt::format("/proc/{}/task/{}/children", parent, parent));
      if (kids && !kids->empty()) return std::stoi(*kids);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }
  pid_t spawned_ = -1;
  pid_t pid_ = -1;
};

class VolumesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
  }

  // Writes a record whose only volume binds host at /src, and a pid file with a leading space and
  // a trailing newline that the reader has to tolerate.
  static void SaveRecord(const std::string& base, const std::string& id, const std::string& host,
                         pid_t pid) {
    Container c;
    c.ID = id;
    c.Volumes = {{"", host, "/src"}};
    const std::string dir = base + "/" + id;
    ASSERT_TRUE(files::MkdirAll(dir));
    ASSERT_TRUE(files::Write(dir + "/container.json", EncodeRecord(c)));
    ASSERT_TRUE(files::Write(dir + "/" + id + ".pid", fmt::format(" {}\n", pid)));
  }

  // Runs a listing command into a string, or returns its error message after the prefix error: so
  // one comparison covers both outcomes.
  static std::string Reply(Status (*op)(Stream&)) {
    StringStream out;
    auto done = op(out);
    return done ? out.str() : "error: " + done.error().message();
  }
};

// ensureVolume creates the directory and registers it, and a second call for a path already
// registered adds no entry, so the list holds two entries.
TEST_F(VolumesTest, EnsureVolumeMakesDirectoryAndEntryOnce) {
  ASSERT_TRUE(ensureVolume("data", "/var/lib/vesk/volumes/data"));
  EXPECT_TRUE(files::Exists("/var/lib/vesk/volumes/data"));
  // A second project binding the same directory finds the entry by path.
  ASSERT_TRUE(ensureVolume("", "/srv/shared"));
  ASSERT_TRUE(ensureVolume("", "/srv/shared"));
  const auto all = volume::ListVolumes().value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].Path, "/srv/shared");

  ASSERT_TRUE(files::Write("/srv/file", "x"));
  // The error names the full directory asked for and the part of its path that is a file.
  EXPECT_EQ(ensureVolume("", "/srv/file/sub").error().message(),
            "create volume dir /srv/file/sub: mkdir /srv/file: not a directory");
}

// Only a record whose pid is alive and is a PID namespace init counts. The live host sleep and the
// gone pid do not count, the unshare child does, and records under kRootsDir are searched as well
// as those under kStateDir.
TEST_F(VolumesTest, OnlyALiveContainerInitCountsAsUsing) {
  Child stranger(false);
  Child init(true);
  ASSERT_GT(init.pid(), 0);
  SaveRecord(kStateDir, "1-1", "/srv/a", stranger.pid());  // a reused pid: a host process
  SaveRecord(kStateDir, "1-2", "/srv/b", 999999);          // gone
  SaveRecord(kRootsDir, "1-3", "/srv/c", init.pid());      // the other base counts too
  EXPECT_FALSE(isVolumeInUse("/srv/a"));
  EXPECT_FALSE(isVolumeInUse("/srv/b"));
  EXPECT_TRUE(isVolumeInUse("/srv/c"));
  EXPECT_FALSE(isVolumeInUse("/srv/d"));
}

// With no registry, the reply is a notice. Otherwise the created value is cut to its date, an
// empty name prints as blank, a null used_by counts as zero, and a registry that cannot be parsed
// gives an error.
TEST_F(VolumesTest, ListShowsTheRegistry) {
  EXPECT_EQ(Reply(VolumeList), "\nNo volumes found.\n\n");
  ASSERT_TRUE(files::MkdirAll("/var/run/vesk/volumes"));
  ASSERT_TRUE(files::Write(volume::kRegistryFile, R"({"volumes": [
    {"name": "data", "path": "/var/lib/vesk/volumes/data", "created": "2026-03-22T14:47:00Z",
     "used_by": ["1-1", "1-2"]},
    {"name": "", "path": "/home/u/src", "created": "2026", "used_by": null}]})"));
  EXPECT_EQ(Reply(VolumeList),
            "\n"
            "NAME  PATH                        CREATED     USED BY\n"
            "data  /var/lib/vesk/volumes/data  2026-03-22  2 container(s)\n"
            "      /home/u/src                 2026        0 container(s)\n"
            "\n");
  ASSERT_TRUE(files::Write(volume::kRegistryFile, "{"));
  EXPECT_TRUE(Reply(VolumeList).starts_with("error: "));
}

// Deleting the named volume removes its directory under the volumes area, while deleting the
// path-only entry just drops it from the registry and keeps the user's files.
TEST_F(VolumesTest, DeleteRemovesDaemonDataButNeverAUsersDirectory) {
  ASSERT_TRUE(ensureVolume("data", "/var/lib/vesk/volumes/data"));
  ASSERT_TRUE(files::Write("/var/lib/vesk/volumes/data/db", "rows"));
  ASSERT_TRUE(ensureVolume("", "/home/u/src"));
  ASSERT_TRUE(files::Write("/home/u/src/main.c", "int main;"));

  StringStream out;
  ASSERT_TRUE(VolumeDelete(out, "data", ""));
  EXPECT_FALSE(files::Exists("/var/lib/vesk/volumes/data"));
  ASSERT_TRUE(VolumeDelete(out, "", "/home/u/src"));
  EXPECT_EQ(out.str(), "Volume deleted\nVolume deleted\n");
  EXPECT_EQ(files::Read("/home/u/src/main.c").value(), "int main;");
  EXPECT_TRUE(volume::ListVolumes().value().empty());
}

// Every refusal writes nothing and keeps the directory; the in-use message lists the container IDs
// joined by a comma and a space.
TEST_F(VolumesTest, DeleteRefusals) {
  ASSERT_TRUE(ensureVolume("data", "/var/lib/vesk/volumes/data"));
  ASSERT_TRUE(volume::MarkVolumeUsed("data", "", "1-1"));
  ASSERT_TRUE(volume::MarkVolumeUsed("data", "", "1-2"));
  struct Case {
    std::string name, path, want;
  };
  const Case cases[] = {
      {"data", "/x", "use either --name or --path, not both"},
      {"", "", "specify volume by --name or --path"},
      {"ghost", "", "volume not found"},
      {"data", "", "volume 'data' is in use by container(s): 1-1, 1-2"},
  };
  for (const auto& c : cases) {
    StringStream out;
    auto done = VolumeDelete(out, c.name, c.path);
    ASSERT_FALSE(done) << c.want;
    EXPECT_EQ(done.error().message(), c.want);
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_TRUE(files::Exists("/var/lib/vesk/volumes/data"));
}

// A bind of the volume's parent remounted read-only makes unlinkat fail inside the tree, so the
// delete fails, and the registry entry must still be found afterwards.
TEST_F(VolumesTest, FailedRemovalPutsTheEntryBack) {
  ASSERT_TRUE(files::MkdirAll("/var/lib/vesk/volumes/ro/data"));
  ASSERT_TRUE(files::Write("/var/lib/vesk/volumes/ro/data/f", "x"));
  ASSERT_EQ(
      mount("/var/lib/vesk/volumes/ro", "/var/lib/vesk/volumes/ro", nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(
      mount("none", "/var/lib/vesk/volumes/ro", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
      0);
  ASSERT_TRUE(volume::RegisterVolume("data", "/var/lib/vesk/volumes/ro/data"));
  StringStream out;
  auto done = VolumeDelete(out, "data", "");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "unlinkat /var/lib/vesk/volumes/ro/data/f: read-only file system");
  EXPECT_TRUE(volume::FindVolume("data", "").value().has_value());
  umount("/var/lib/vesk/volumes/ro");
}

}  // namespace
}  // namespace vesk::container
