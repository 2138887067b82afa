// Runs inside the test sandbox: the registry lives at its fixed path on a fresh tmpfs.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "util/files.h"
#include "volume/registry.h"

namespace vesk::volume {
namespace {

std::string File() {
  // Same normalising as in the name tests: every "created" value becomes "T" so the whole file can
  // be compared as text.
  return std::regex_replace(files::Read(kRegistryFile).value(), std::regex(R"("created": "[^"]*")"),
                            R"("created": "T")");
}

class VolumeRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
  }
};

TEST_F(VolumeRegistryTest, FileFormatThroughALifecycle) {
  ASSERT_TRUE(RegisterVolume("data", "/var/lib/vesk/volumes/data"));
  // An empty name is allowed; such a volume is found by its path alone.
  ASSERT_TRUE(RegisterVolume("", "/home/u/src"));
  EXPECT_EQ(File(), R"({
  "volumes": [
    {
      "name": "data",
      "path": "/var/lib/vesk/volumes/data",
      "created": "T",
      "used_by": []
    },
    {
      "name": "",
      "path": "/home/u/src",
      "created": "T",
      "used_by": []
    }
  ]
})");

  // Marking the same container twice records it once, as the UsedBy check below shows.
  ASSERT_TRUE(MarkVolumeUsed("data", "", "1-1"));
  ASSERT_TRUE(MarkVolumeUsed("data", "", "1-1"));
  // With the name empty the path alone selects "data".
  ASSERT_TRUE(MarkVolumeUsed("", "/var/lib/vesk/volumes/data", "1-2"));
  // Marking a volume that is not registered still succeeds and changes nothing.
  ASSERT_TRUE(MarkVolumeUsed("ghost", "", "1-3"));
  EXPECT_EQ(FindVolume("data", "").value()->UsedBy, (std::vector<std::string>{"1-1", "1-2"}));

  // The refusal lists the users in the order they were added, space-separated inside brackets.
  EXPECT_EQ(UnregisterVolume("data", "").error().message(),
            "volume is still in use by containers: [1-1 1-2]");

  ASSERT_TRUE(MarkVolumeUnused("data", "", "1-1"));
  ASSERT_TRUE(MarkVolumeUnused("data", "", "1-2"));
  // A use list emptied by MarkVolumeUnused is written null; readers take it as empty.
  EXPECT_NE(File().find("\"used_by\": null"), std::string::npos);
  ASSERT_TRUE(UnregisterVolume("data", ""));
  ASSERT_TRUE(UnregisterVolume("", "/home/u/src"));
  // With no volumes left the list itself is written null, not [].
  EXPECT_EQ(File(), "{\n  \"volumes\": null\n}");
  EXPECT_TRUE(ListVolumes().value().empty());

  ASSERT_TRUE(RegisterVolume("again", "/var/lib/vesk/volumes/again"));
  // A null list on disk takes a new registration as the first entry.
  EXPECT_EQ(ListVolumes().value().size(), 1u);
}

TEST_F(VolumeRegistryTest, ConflictsAndMissingEntries) {
  ASSERT_TRUE(RegisterVolume("data", "/v/data"));
  ASSERT_TRUE(RegisterVolume("", "/home/u/src"));
  struct Case {
    std::string name, path, want;
  };
  // Name and path are checked separately; the empty name is not compared as a name, so the third
  // case is reported as a path clash.
  const Case registers[] = {
      {"data", "/v/other", "volume with name 'data' already exists"},
      {"other", "/v/data", "volume with path '/v/data' already exists"},
      {"", "/home/u/src", "volume with path '/home/u/src' already exists"},
  };
  for (const auto& c : registers) {
    EXPECT_EQ(RegisterVolume(c.name, c.path).error().message(), c.want);
  }
  const Case unregisters[] = {
      {"ghost", "", "volume with name 'ghost' not found"},
      {"", "/nowhere", "volume with path '/nowhere' not found"},
  };
  for (const auto& c : unregisters) {
    EXPECT_EQ(UnregisterVolume(c.name, c.path).error().message(), c.want);
  }
  // FindVolume yields an optional inside the result; -> reaches the found entry.
  EXPECT_EQ(FindVolume("", "/home/u/src").value()->Name, "");
  // No match is a successful empty optional, not an error, even with both keys given.
  EXPECT_FALSE(FindVolume("ghost", "/nowhere").value().has_value());
}

TEST_F(VolumeRegistryTest, CorruptFileFailsEveryOperationAndStaysUntouched) {
  ASSERT_TRUE(files::MkdirAll("/var/run/vesk/volumes"));
  // Valid JSON with a number where a name string belongs still counts as corrupt.
  const std::string corrupt = R"({"volumes": [{"name": 7}]})";
  ASSERT_TRUE(files::Write(kRegistryFile, corrupt));
  EXPECT_FALSE(ListVolumes());
  EXPECT_FALSE(FindVolume("a", ""));
  EXPECT_FALSE(RegisterVolume("a", "/a"));
  EXPECT_FALSE(UnregisterVolume("a", ""));
  EXPECT_FALSE(MarkVolumeUsed("a", "", "1"));
  EXPECT_FALSE(MarkVolumeUnused("a", "", "1"));
  // Byte-for-byte unchanged: no failed operation rewrote the file.
  EXPECT_EQ(files::Read(kRegistryFile).value(), corrupt);
}

TEST_F(VolumeRegistryTest, ConcurrentChangesLoseNothing) {
  constexpr int kThreads = 8;
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wins] {
      for (int i = 0; i < 20; ++i) {
        // All 8 threads race for the same shared-<i>; exactly one wins each.
        if (RegisterVolume(fmt::format("shared-{}", i), fmt::format("/v/shared-{}", i))) ++wins;
        EXPECT_TRUE(RegisterVolume(fmt::format("own-{}-{}", t, i), fmt::format("/v/{}-{}", t, i)));
        // The shared volume exists by now whether this thread won or lost the race, so marking
        // must always succeed.
        EXPECT_TRUE(MarkVolumeUsed(fmt::format("shared-{}", i), "", fmt::format("c{}", t)));
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(wins.load(), 20);
  const auto all = ListVolumes().value();
  // 20 shared plus 8 × 20 own volumes: 180 entries.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(20 + kThreads * 20));
  for (const auto& v : all) {
    if (v.Name.starts_with("shared-")) {
      // Each shared volume carries every thread's c<t>, 8 users, so no concurrent mark was lost.
      EXPECT_EQ(v.UsedBy->size(), std::size_t{kThreads}) << v.Name;
    }
  }
}

}  // namespace
}  // namespace vesk::volume
