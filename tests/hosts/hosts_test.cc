// The shared hosts file, at its fixed path on the sandbox's fresh /var/run/vesk.
#include "hosts/hosts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "util/fd.h"
#include "util/files.h"

namespace vesk::hosts {
namespace {

// The cases below build their texts on kBase, so an expected result reads as the base text
// followed by the lines a call leaves below its marker.
const std::string kBase(kBaseText);

class HostsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manager works at a fixed path under /var/run/vesk, so the test runs only in the sandbox,
    // which gives each run a fresh copy of that directory.
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
  }
  // value() throws when the read fails, so a missing hosts file fails the test instead of
  // comparing as empty.
  static std::string Content(const HostsManager& m) { return files::Read(m.hostsPath()).value(); }
};

TEST_F(HostsFileTest, CreatedOnceWithTheBaseText) {
  auto m = NewHostsManager("vesk0");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->hostsPath(), "/var/run/vesk/hosts/vesk0/hosts");
  EXPECT_EQ(Content(*m),
            "127.0.0.1       localhost\n::1             localhost ip6-localhost ip6-loopback\n\n"
            "# containers vesk-net\n");
  struct stat st {};
  ASSERT_EQ(stat("/var/run/vesk/hosts/vesk0", &st), 0);
  // Masking with 07777 keeps the permission and special bits and drops the file-type bits, so the
  // directory compares as exactly 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755U);
  ASSERT_EQ(stat(m->hostsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644U);

  ASSERT_TRUE(files::Write(m->hostsPath(), "custom\n"));
  // A second manager for the same network must leave an existing file alone: the custom text
  // survives.
  ASSERT_TRUE(NewHostsManager("vesk0"));
  EXPECT_EQ(Content(*m), "custom\n");

  // Each of these network names is refused: the empty name, a parent reference, and names holding
  // a slash.
  for (const char* bad : {"", "..", "../etc", "a/b"}) {
    EXPECT_FALSE(NewHostsManager(bad)) << bad;
  }
}

TEST_F(HostsFileTest, AddContainer) {
  const struct {
    std::string before;
    const char* ip;
    const char* name;
    std::string after;
    // Defaults to empty so most cases can leave it out.
    std::vector<std::string> aliases{};
  } cases[] = {
      {kBase, "10.20.1.2", "web", kBase + "10.20.1.2       web\n"},
      // The newest stands first in the section.
      {kBase + "10.20.1.2       web\n", "10.20.1.3", "db",
       kBase + "10.20.1.3       db\n10.20.1.2       web\n"},
      // An older line of the same name goes; one of the same address but another name stays.
      {kBase + "10.20.1.4       web\n10.20.1.3       api\n", "10.20.1.5", "api",
       kBase + "10.20.1.5       api\n10.20.1.4       web\n"},
      {kBase + "10.20.1.3 other\n", "10.20.1.3", "api",
       kBase + "10.20.1.3       api\n10.20.1.3 other\n"},
      {"10.20.1.9 cache api\n" + kBase, "10.20.1.5", "api", kBase + "10.20.1.5       api\n"},
      // Without a marker the line is appended after the empty piece a final newline leaves.
      {"A\nB\n", "10.20.1.2", "web", "A\nB\n\n10.20.1.2       web"},
      {"A", "10.20.1.2", "web", "A\n10.20.1.2       web"},
      {"", "10.20.1.2", "web", "\n10.20.1.2       web"},
      // A compose service's names follow its container's, each once.
      {kBase + "10.20.1.4       stack-web-1 web\n",
       "10.20.1.5",
       "stack-web-1",
       kBase + "10.20.1.5       stack-web-1 web www\n",
       {"web", "stack-web-1", "www", "web", ""}},
  };
  auto m = NewHostsManager("vesk0").value();
  for (const auto& c : cases) {
    ASSERT_TRUE(files::Write(m.hostsPath(), c.before));
    ASSERT_TRUE(m.AddContainer(c.ip, c.name, c.aliases));
    EXPECT_EQ(Content(m), c.after) << "before: " << c.before;
  }
}

TEST_F(HostsFileTest, RemoveContainerAndFullRewrite) {
  auto m = NewHostsManager("dev").value();
  ASSERT_TRUE(files::Write(m.hostsPath(), kBase + "10.20.2.2       web\n10.20.2.3       db\n"
                                                  "10.20.2.4 web-alias web\n10.20.2.3\n"
                                                  "# 10.20.2.3 db\n"));
  // The released address may already be another container's (db here): its line stays; lines
  // of the name and nameless lines of the address go.
  ASSERT_TRUE(m.RemoveContainer("10.20.2.3", "web"));
  EXPECT_EQ(Content(m), kBase + "10.20.2.3       db\n# 10.20.2.3 db\n");

  std::map<std::string, ContainerInfo> all = {
      {"1", {"1", "web", "10.20.2.2"}},
      {"2", {"2", "", "10.20.2.3"}},
      {"3", {"3", "db", ""}},
      {"4", {"4", "api", "10.20.2.5"}},
      {"5", {"5", "stack-db-1", "10.20.2.6", {"db", "database"}}},
  };
  // Entries 2 and 3 lack a name or an address and get no line; the others follow in map key order,
  // aliases after the name.
  ASSERT_TRUE(m.UpdateAllContainers(all));
  EXPECT_EQ(Content(m), kBase +
                            "10.20.2.2       web\n10.20.2.5       api\n"
                            "10.20.2.6       stack-db-1 db database\n");

  ASSERT_TRUE(files::Write(m.hostsPath(), "gone\n"));
  ASSERT_TRUE(m.UpdateAllContainers({}));
  // With no marker in the file, a full rewrite gives exactly the base text and does not append to
  // what was there.
  EXPECT_EQ(Content(m), kBase);

  ASSERT_EQ(unlink(m.hostsPath().c_str()), 0);
  auto missing = m.AddContainer("10.20.2.2", "web");
  ASSERT_FALSE(missing);
  // AddContainer does not recreate a deleted file; rfind at position 0 checks that the message
  // starts with the prefix.
  EXPECT_EQ(missing.error().message().rfind("failed to read hosts: ", 0), 0U);
}

TEST_F(HostsFileTest, ChangesReachTheSameFileThatContainersHaveOpen) {
  auto m = NewHostsManager("vesk0").value();
  // A bind mount pins the inode: every change must land in it.
  Fd pinned(open(m.hostsPath().c_str(), O_RDONLY | O_CLOEXEC));
  struct stat before {};
  ASSERT_EQ(fstat(pinned.get(), &before), 0);
  ASSERT_TRUE(m.AddContainer("10.20.1.2", "web"));
  ASSERT_TRUE(m.RemoveContainer("10.20.1.2", "web"));
  ASSERT_TRUE(m.UpdateAllContainers({{"1", {"1", "db", "10.20.1.3"}}}));
  struct stat after {};
  ASSERT_EQ(stat(m.hostsPath().c_str(), &after), 0);
  // The same inode before and after means every change rewrote the file in place and never
  // replaced it.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Reading at most 511 bytes leaves the final zero byte, so the string ends where the content
  // does.
  char buf[512] = {};
  ASSERT_GT(pread(pinned.get(), buf, sizeof buf - 1, 0), 0);
  EXPECT_EQ(std::string(buf), kBase + "10.20.1.3       db\n");
}

TEST_F(HostsFileTest, ConcurrentAddsLoseNoLine) {
  auto m = NewHostsManager("vesk0").value();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(
            m.AddContainer(fmt::format("10.20.1.{}", 2 + t * 10 + i), fmt::format("c{}-{}", t, i)));
      }
    });
  }
  for (auto& th : threads)
    th.join();
  const std::string text = Content(m);
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 10; ++i) {
      EXPECT_NE(text.find(fmt::format("10.20.1.{}       c{}-{}\n", 2 + t * 10 + i, t, i)),
                std::string::npos);
    }
  }
}

TEST(HostLineTest, Matching) {
  // Spaces, tabs and a trailing carriage return all separate or end fields; comment and blank
  // lines give no fields.
  EXPECT_EQ(hostFields("  10.0.0.1\tweb  db \r"),
            (std::vector<std::string>{"10.0.0.1", "web", "db"}));
  EXPECT_TRUE(hostFields("# 10.0.0.1 web").empty());
  EXPECT_TRUE(hostFields("   ").empty());
  const struct {
    const char* line;
    const char* name;
    const char* ip;
    bool has_name;
    bool has_ip;
  } cases[] = {
      {"10.0.0.1 web", "web", "10.0.0.1", true, true},
      {"10.0.0.1 web db", "db", "10.0.0.2", true, false},
      {"10.0.0.1", "10.0.0.1", "10.0.0.1", false, true},  // a lone address names nothing
      {"web 10.0.0.1", "web", "web", false, true},        // the address field is the first
      {"10.0.0.1 Web", "web", "10.0.0.10", false, false},
      {"10.0.0.1 web", "", "", false, false},
      {"  # 10.0.0.1 web", "web", "10.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostLineHasName(c.line, c.name), c.has_name) << c.line << " / " << c.name;
    EXPECT_EQ(hostLineHasIP(c.line, c.ip), c.has_ip) << c.line << " / " << c.ip;
  }
}

}  // namespace
}  // namespace vesk::hosts
