// Runs inside the test sandbox: the registry lives at its fixed path on a fresh tmpfs.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "name/registry.h"
#include "util/files.h"

namespace vesk::name {
namespace {

std::string File() {
  // Callers expect the registry file to exist already; the value is the file's raw text.
  return files::Read(kRegistryFile).value();
}

// Registration times vary; the rest of the file is compared byte for byte.
std::string WithoutTimes(const std::string& text) {
  // Each quoted "created" value, whatever its content, becomes "T", so entries made at different
  // moments compare equal against a fixed expected text.
  return std::regex_replace(text, std::regex(R"("created": "[^"]*")"), R"("created": "T")");
}

class NameRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An assertion failing in SetUp skips the test body, so nothing here writes to the real
    // /var/run/vesk outside the sandbox.
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
  }
};

TEST_F(NameRegistryTest, RegisterLookUpAndUnregister) {
  // Before any registration a lookup fails and the registry directory does not exist yet: only a
  // registration creates it.
  EXPECT_EQ(GetContainerIDByName("web").error().message(), "container named \"web\" not found");
  EXPECT_FALSE(files::Exists("/var/run/vesk/names"));

  ASSERT_TRUE(RegisterName("web", "1700000000-1"));
  ASSERT_TRUE(RegisterName("db", "1700000000-2"));
  EXPECT_EQ(GetContainerIDByName("db").value(), "1700000000-2");
  // Entries stay in registration order, printed with two-space indentation and one field per line.
  EXPECT_EQ(WithoutTimes(File()), R"({
  "names": [
    {
      "name": "web",
      "container_id": "1700000000-1",
      "created": "T"
    },
    {
      "name": "db",
      "container_id": "1700000000-2",
      "created": "T"
    }
  ]
})");
  // The raw file must hold a timestamp to the second, ending in Z or a numeric offset such as
  // +02:00.
  EXPECT_TRUE(std::regex_match(
      File(),
      std::regex(
          R"re([\s\S]*"created": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)"[\s\S]*)re")));

  const std::string before = File();
  // A taken name is refused and the file is left as it was, down to its timestamps.
  EXPECT_EQ(RegisterName("web", "1700000000-3").error().message(), "name \"web\" already exists");
  EXPECT_EQ(File(), before);

  // One container may hold two entries (an earlier failed clean-up); both go.
  ASSERT_TRUE(RegisterName("web-2", "1700000000-1"));
  // Removes both "web" and "web-2", since both point at this id.
  ASSERT_TRUE(UnregisterName("1700000000-1"));
  // An id with no entries counts as success, not as an error.
  ASSERT_TRUE(UnregisterName("no-such-id"));
  EXPECT_EQ(GetContainerIDByName("web").error().message(), "container named \"web\" not found");
  ASSERT_TRUE(UnregisterName("1700000000-2"));
  // With no entries left the list is written as an empty array, not null.
  EXPECT_EQ(File(), "{\n  \"names\": []\n}");
}

TEST_F(NameRegistryTest, CorruptFileFailsEveryOperationAndStaysUntouched) {
  ASSERT_TRUE(files::MkdirAll("/var/run/vesk/names"));
  // Truncated JSON: every operation must fail, and none may overwrite the file.
  const std::string corrupt = R"({"names": [{"name": "web", )";
  ASSERT_TRUE(files::Write(kRegistryFile, corrupt));
  EXPECT_FALSE(GetContainerIDByName("web"));
  EXPECT_FALSE(RegisterName("db", "1-2"));
  EXPECT_FALSE(UnregisterName("1-2"));
  EXPECT_EQ(File(), corrupt);

  // A well-formed file whose "names" is an object, not a list, is refused as well.
  ASSERT_TRUE(files::Write(kRegistryFile, R"({"names": {"web": "1-2"}})"));
  EXPECT_FALSE(RegisterName("db", "1-2"));
}

TEST_F(NameRegistryTest, NullListAndUnknownKeysAreRead) {
  ASSERT_TRUE(files::MkdirAll("/var/run/vesk/names"));
  // A null list reads as empty, and the unknown "version" key does not stop reading.
  ASSERT_TRUE(files::Write(kRegistryFile, R"({"names": null, "version": 2})"));
  ASSERT_TRUE(RegisterName("web", "1-2"));
  EXPECT_EQ(GetContainerIDByName("web").value(), "1-2");
}

TEST_F(NameRegistryTest, ConcurrentRegistrationsLoseNothingAndEachNameHasOneWinner) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::atomic<int> shared_wins{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &shared_wins] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every thread races for the same shared-<i> and owns distinct own-<t>-<i>.
        if (RegisterName(fmt::format("shared-{}", i), fmt::format("{}-{}", t, i))) ++shared_wins;
        EXPECT_TRUE(RegisterName(fmt::format("own-{}-{}", t, i), fmt::format("{}-{}", t, i)));
      }
    });
  }
  for (auto& th : threads)
    th.join();
  // One winner per shared name: 25 wins in all, however the 8 threads interleave.
  EXPECT_EQ(shared_wins.load(), kPerThread);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      EXPECT_EQ(GetContainerIDByName(fmt::format("own-{}-{}", t, i)).value(),
                fmt::format("{}-{}", t, i));
    }
  }
  std::set<std::string> names;
  const std::string text = File();
  const std::regex entry(R"re("name": "([^"]+)")re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), entry);
       it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE(names.insert((*it)[1]).second) << "duplicate " << (*it)[1];
  }
  // 25 shared plus 8 × 25 own names gives 225; a lost read-modify-write would leave fewer, and the
  // set catches any name written twice.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kPerThread + kThreads * kPerThread));
}

}  // namespace
}  // namespace vesk::name
