// The project copy across starts: each start shows the container a tree equal to a fresh copy of
// the project (contents, types, permission bits under the daemon's creation mask, root as owner,
// link texts, nothing removed left behind) while an unchanged project is not copied again, the
// container's own writes never reach the next start, and a running container's copy stays as it
// was when another start of the project brings in changes. The real veskd and vesk in the test
// sandbox; the tree is read through the container's mounted root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "e2e/runtime_fixture.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::Cmd;

struct Seen {
  std::string kind;  // "d", "f" or "l"
  mode_t perm = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string data;  // a file's contents, a link's text
  std::int64_t mtime_ns = 0;
  bool operator==(const Seen& o) const {
    return std::tie(kind, perm, uid, gid, data) == std::tie(o.kind, o.perm, o.uid, o.gid, o.data);
  }
};
using Tree = std::map<std::string, Seen>;

void PrintTo(const Seen& s, std::ostream* os) {
  *os << s.kind << " " << std::oct << s.perm << std::dec << " " << s.uid << ":" << s.gid << " \""
      << s.data << "\"";
}

// Everything below top (links not followed), by path relative to it; "." is top itself.
Tree Snapshot(const std::string& top) {
  Tree tree;
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    const std::string p = rel == "." ? top : top + "/" + rel;
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) {
      ADD_FAILURE() << "lstat " << p;
      return;
    }
    Seen s;
    s.perm = st.st_mode & 07777;
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    s.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    if (S_ISDIR(st.st_mode)) {
      s.kind = "d";
      tree[rel] = s;
      for (const auto& e : fs::directory_iterator(p)) {
        const std::string name = e.path().filename().string();
        walk(rel == "." ? name : rel + "/" + name);
      }
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      s.kind = "l";
      s.data = fs::read_symlink(p).string();
    } else {
      s.kind = "f";
      s.data = files::Read(p).value_or("<unreadable>");
    }
    tree[rel] = s;
  };
  walk(".");
  return tree;
}

// What a fresh copy of source gives: the daemon owns every entry, the daemon's creation mask
// applies to the permission bits (setuid, setgid and sticky bits dropped), and the working
// directory itself is made 0755 whatever the project's top directory is.
Tree FreshCopyOf(const std::string& source, mode_t mask) {
  Tree tree = Snapshot(source);
  for (auto& [rel, s] : tree) {
    s.uid = 0;
    s.gid = 0;
    if (s.kind == "l") {
      s.perm = 0777;
    } else {
      s.perm = (rel == "." ? 0755 : s.perm & 0777) & ~mask;
    }
  }
  return tree;
}

mode_t MaskOf(pid_t pid) {
  const std::string status = files::Read(fmt::format("/proc/{}/status", pid)).value_or("");
  const auto at = status.find("Umask:\t");
  EXPECT_NE(at, std::string::npos);
  return static_cast<mode_t>(std::stoul(status.substr(at + 7, 4), nullptr, 8));
}

std::string StartedID(const std::string& out) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(out, m, std::regex("Container (\\S+) started"))) << out;
  return m.size() > 1 ? m[1].str() : "";
}

std::string SeenAt(const std::string& id) {
  return fmt::format("/var/lib/vesk/containers/{}/merged/app", id);
}

void Write(const std::string& path, const std::string& data, mode_t mode = 0644) {
  ASSERT_TRUE(files::Write(path, data, mode)) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Change times a moment before a start are not trusted by the copy (they may move again within
// the same clock tick); a test that looks at what was not copied again lets that moment pass.
void LetChangesSettle() {
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

class CopyTest : public testing::RuntimeFixture {};

TEST_F(CopyTest, EveryStartSeesAFreshCopyWhileOnlyChangesAreCopied) {
  const std::string dir = Project("copy",
                                  "USE_IMAGE busybox\nNAME copy\nCOPY src\n"
                                  "START_WITH [\"/loop.sh\"]\n");
  const std::string src = dir + "/src";
  testing::TempDir outside;  // where the project's links point out of the tree
  ASSERT_TRUE(files::MkdirAll(src + "/bin"));
  ASSERT_TRUE(files::MkdirAll(src + "/lib/x"));
  ASSERT_TRUE(files::MkdirAll(src + "/empty"));
  ASSERT_EQ(chmod((src + "/lib").c_str(), 0750), 0);
  Write(src + "/a.txt", "alpha\n");
  Write(src + "/bin/run.sh", "#!/bin/sh\necho run\n", 0755);
  Write(src + "/bin/suid", "s\n", 04755);
  Write(src + "/secret", "pst\n", 0600);
  Write(src + "/lib/x/y.txt", "why\n");
  Write(src + "/owned", "mine\n");
  ASSERT_EQ(chown((src + "/owned").c_str(), 1234, 1234), 0);
  ASSERT_EQ(symlink("a.txt", (src + "/link").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (src + "/out").c_str()), 0);
  ASSERT_EQ(symlink("lib", (src + "/dirlink").c_str()), 0);
  const mode_t mask = MaskOf(daemon_.pid());
  LetChangesSettle();

  struct Case {
    std::string name;
    std::function<void()> change;  // made to the project before the start
    std::string container_writes;  // a shell command run in the container after the check
  };
  const std::vector<Case> cases = {
      {"first start", [] {}, ""},
      {"unchanged", [] {}, ""},
      {"same size, same modification time, new contents",
       [&] {
         struct stat st {};
         ASSERT_EQ(stat((src + "/a.txt").c_str(), &st), 0);
         Write(src + "/a.txt", "ALPHA\n");
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, (src + "/a.txt").c_str(), times, 0), 0);
       },
       ""},
      {"file removed", [&] { ASSERT_EQ(unlink((src + "/lib/x/y.txt").c_str()), 0); }, ""},
      {"mode changed", [&] { ASSERT_EQ(chmod((src + "/bin/run.sh").c_str(), 0700), 0); }, ""},
      {"directory mode changed", [&] { ASSERT_EQ(chmod((src + "/lib").c_str(), 0755), 0); }, ""},
      {"owner changed", [&] { ASSERT_EQ(chown((src + "/a.txt").c_str(), 4321, 4321), 0); }, ""},
      {"link retargeted",
       [&] {
         ASSERT_EQ(unlink((src + "/link").c_str()), 0);
         ASSERT_EQ(symlink("bin/run.sh", (src + "/link").c_str()), 0);
       },
       ""},
      {"file became a directory, directory became a file",
       [&] {
         ASSERT_EQ(unlink((src + "/a.txt").c_str()), 0);
         ASSERT_TRUE(files::MkdirAll(src + "/a.txt/inner"));
         Write(src + "/a.txt/inner/deep", "deep\n");
         fs::remove_all(src + "/lib");
         Write(src + "/lib", "now a file\n");
       },
       ""},
      {"link out of the tree became a directory, a directory became such a link",
       [&] {
         ASSERT_EQ(unlink((src + "/out").c_str()), 0);
         ASSERT_TRUE(files::MkdirAll(src + "/out"));
         Write(src + "/out/f", "inside\n");
         ASSERT_EQ(rmdir((src + "/empty").c_str()), 0);
         ASSERT_EQ(symlink(outside.path().c_str(), (src + "/empty").c_str()), 0);
       },
       "echo junk > /app/bin/run.sh; rm /app/secret; rm -r /app/a.txt; echo new > /app/new; "
       "chmod 0777 /app/bin; mkdir /app/out/more; echo x > /app/lib"},
      {"restart after the container wrote into its copy", [] {}, ""},
      {"kept copy damaged",
       [&] {
         for (const auto& e : fs::recursive_directory_iterator("/var/lib/vesk/copies")) {
           if (e.path().filename() == "manifest") fs::resize_file(e.path(), 40);
         }
         Write(src + "/bin/run.sh", "#!/bin/sh\necho changed\n", 0755);
       },
       ""},
  };

  std::map<std::string, std::int64_t> copied_at;  // file -> modification time seen last start
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto up = Vesk(dir, {"up"});
    ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
    const std::string id = StartedID(up.out);
    const Tree seen = Snapshot(SeenAt(id));
    EXPECT_EQ(seen, FreshCopyOf(src, mask));
    if (c.name == "unchanged") {
      // Nothing was copied again: every file still carries the time of its first copy.
      for (const auto& [rel, s] : seen) {
        if (s.kind == "f") {
          EXPECT_EQ(s.mtime_ns, copied_at[rel]) << rel;
        }
      }
    }
    for (const auto& [rel, s] : seen)
      copied_at[rel] = s.mtime_ns;
    EXPECT_EQ(Cmd({"ls", "-A", outside.path()}), "") << "a write left the copy";
    if (!c.container_writes.empty()) {
      auto wrote = Vesk(dir, {"exec", "-name", "copy", "--", "sh", "-c", c.container_writes});
      ASSERT_EQ(wrote.exit_code, 0) << wrote.out << wrote.err;
      ASSERT_EQ(files::Read(SeenAt(id) + "/new").value_or(""), "new\n");
    }
    auto down = Vesk(dir, {"down"});
    ASSERT_EQ(down.exit_code, 0) << down.out << down.err;
  }
  EXPECT_EQ(Cmd({"ls", "-A", outside.path()}), "");
  ExpectNothingLeft();
}

// A second start of a project while its first container runs (a project without a name may run
// twice) brings the change to the new container only: the running one keeps the tree it started
// with, and both end cleanly.
TEST_F(CopyTest, ARunningContainersCopyStaysAsItStarted) {
  const std::string dir =
      Project("twice", "USE_IMAGE busybox\nCOPY .\nSTART_WITH [\"/loop.sh\"]\n");
  Write(dir + "/app.js", "version 1\n");
  Write(dir + "/keep.js", "kept\n");
  const mode_t mask = MaskOf(daemon_.pid());
  auto first = Vesk(dir, {"up"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  const std::string one = StartedID(first.out);
  const Tree before = FreshCopyOf(dir, mask);

  Write(dir + "/app.js", "version 2, longer\n");
  ASSERT_EQ(unlink((dir + "/keep.js").c_str()), 0);
  auto second = Vesk(dir, {"up"});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  const std::string two = StartedID(second.out);
  EXPECT_EQ(Snapshot(SeenAt(two)), FreshCopyOf(dir, mask));
  EXPECT_EQ(Snapshot(SeenAt(one)), before);

  for (const auto& id : {one, two}) {
    auto down = Vesk(dir, {"down", "-hash", id});
    EXPECT_EQ(down.exit_code, 0) << down.out << down.err;
  }
  // Started again with neither running: the newest tree, copied or kept.
  auto third = Vesk(dir, {"up"});
  ASSERT_EQ(third.exit_code, 0) << third.out << third.err;
  EXPECT_EQ(Snapshot(SeenAt(StartedID(third.out))), FreshCopyOf(dir, mask));
  EXPECT_EQ(Vesk(dir, {"down"}).exit_code, 0);

  // Starts of the project at once after a change: each sees the whole new tree, and the kept
  // copy they share still serves the next start.
  Write(dir + "/app.js", "version 3\n");
  Write(dir + "/added.js", "added\n");
  for (int round = 0; round < 2; ++round) {
    std::vector<std::future<process::Completed>> ups;
    for (int i = 0; i < 3; ++i) {
      ups.push_back(std::async(std::launch::async, [&] { return Vesk(dir, {"up"}); }));
    }
    std::vector<std::string> ids;
    for (auto& f : ups) {
      const auto up = f.get();
      EXPECT_EQ(up.exit_code, 0) << up.out << up.err;
      if (up.exit_code == 0) ids.push_back(StartedID(up.out));
    }
    for (const auto& id : ids) {
      EXPECT_EQ(Snapshot(SeenAt(id)), FreshCopyOf(dir, mask)) << "round " << round;
      EXPECT_EQ(Vesk(dir, {"down", "-hash", id}).exit_code, 0);
    }
  }
  ExpectNothingLeft();
}

}  // namespace
}  // namespace vesk
