// Runs inside the test sandbox: the state directory is the real fixed path, on a fresh tmpfs.
#include "container/list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "container/record.h"
#include "util/files.h"

namespace vesk::container {
namespace {

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
    // Records from earlier tests are removed, so every test starts with no state directory at all.
    std::system("rm -rf /var/run/vesk/containers");
  }

  static void MakeStateDir() { ASSERT_TRUE(files::MkdirAll(kStateDir)); }

  // Every record has image alpine and Pid 100; the pid file test expects that 100.
  static Container Record(std::string id, std::string name, std::string path) {
    Container c;
    c.ID = std::move(id);
    c.Name = std::move(name);
    c.Image = "alpine";
    c.CmdPath = std::move(path);
    c.Pid = 100;
    return c;
  }

  static void Save(const Container& c) { ASSERT_TRUE(persistContainerState(c)); }

  static std::string PsText() {
    StringStream out;
    EXPECT_TRUE(Ps(out));
    return out.str();
  }
};

// A missing state directory prints a single line. An existing directory without valid records also
// prints the blank line that ends the table.
TEST_F(ListTest, EmptyStatesHaveTwoForms) {
  EXPECT_EQ(PsText(), "No live containers.\n");
  MakeStateDir();
  EXPECT_EQ(PsText(), "No live containers.\n\n");
  // Leftovers without a readable record are not containers.
  ASSERT_TRUE(files::MkdirAll(std::string(kStateDir) + "/1-1/logs"));
  ASSERT_TRUE(files::MkdirAll(std::string(kStateDir) + "/1-2"));
  ASSERT_TRUE(files::Write(std::string(kStateDir) + "/1-2/container.json", "{\"id\": \"1-2\""));
  ASSERT_TRUE(files::Write(std::string(kStateDir) + "/stray-file", "x"));
  EXPECT_EQ(PsText(), "No live containers.\n\n");
  EXPECT_TRUE(ListContainers().empty());
}

TEST_F(ListTest, PsTableIsAlignedAndComplete) {
  Container a = Record("1700000000-1", "web", "/p/web");
  a.Volumes = {{"data", "/var/lib/vesk/volumes/data", "/data"}, {"", "/p/web/src", "/src"}};
  a.Cmd = {"sh", "-c", "sleep 1"};
  a.Ports = {"8080:80", "8443:443"};
  a.IP = "10.20.1.2";
  // An empty name shows up as the first twelve characters of the ID, "1700000000-2".
  Container b = Record("1700000000-22334455", "", "/p/other");
  b.IP = "10.20.1.3";
  // b is saved before a, yet a is listed first, so the listing does not follow save order.
  Save(b);
  Save(a);
  // Column widths: the widest cell plus two; the IP after the last tab is not padded.
  EXPECT_EQ(PsText(),
            "ID                   NAME          IMAGE   VOLUMES           CMD            "
            "PORTS              IP\n"
            "1700000000-1         web           alpine  data, /p/web/src  sh -c sleep 1  "
            "8080:80, 8443:443  10.20.1.2\n"
            "1700000000-22334455  1700000000-2  alpine                                   "
            "                   10.20.1.3\n"
            "\n");
}

TEST_F(ListTest, PersistWritesRecordAndPidFile) {
  Container c = Record("1700000000-5", "web", "/p");
  Save(c);
  const std::string dir = std::string(kStateDir) + "/1700000000-5";
  // The pid file is named after the ID and holds the Pid with no trailing newline.
  EXPECT_EQ(files::Read(dir + "/1700000000-5.pid").value(), "100");
  EXPECT_EQ(files::Read(dir + "/container.json").value(), EncodeRecord(c));
  struct stat st {};
  ASSERT_EQ(stat((dir + "/container.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ListTest, SelectionByHashPathAndName) {
  // With no records at all, the error differs from every per-selector error below.
  EXPECT_EQ(findContainer("/p", "").error().message(), "no containers found");
  Save(Record("1700000000-12", "a", "/p/one"));
  Save(Record("1700000000-123", "b", "/p/two"));
  Save(Record("1700000000-9", "c", "/p/two"));

  struct Case {
    std::string path, hash, want_id, want_err;
  };
  // A hash is matched as an ID prefix with no preference for an exact match, so "1700000000-12"
  // also matches "1700000000-123". Paths must match exactly, so a trailing slash finds nothing.
  const Case cases[] = {
      {"", "1700000000-123", "1700000000-123", ""},
      {"", "1700000000-9", "1700000000-9", ""},
      {"", "1700000000-12", "", "id \"1700000000-12\" matches 2 containers"},
      {"", "17", "", "id \"17\" matches 3 containers"},
      {"", "42", "", "container \"42\" not found"},
      {"/p/two", "1700000000-9", "1700000000-9", ""},  // the hash decides over the path
      {"/p/one", "", "1700000000-12", ""},
      {"/p/two", "", "", "multiple containers started from path '/p/two'"},
      {"/p/one/", "", "", "no containers started from path '/p/one/'"},
  };
  for (const auto& c : cases) {
    auto got = findContainer(c.path, c.hash);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got) << c.hash << c.path << ": " << got.error().message();
      EXPECT_EQ(got->ID, c.want_id);
    } else {
      ASSERT_FALSE(got) << c.hash << c.path;
      EXPECT_EQ(got.error().message(), c.want_err);
    }
  }

  // Without hash or path the daemon's own directory selects.
  ASSERT_EQ(chdir("/tmp"), 0);
  // The current directory is used only when both path and hash are empty.
  EXPECT_EQ(findContainer("", "").error().message(),
            "no containers started from current path '/tmp'");
}

TEST_F(ListTest, NameIsTranslatedUnlessAHashIsGiven) {
  Save(Record("1700000000-1", "web", "/p"));
  Save(Record("1700000000-2", "db", "/p"));
  const NameLookup lookup = [](const std::string& name) -> Result<std::string> {
    if (name == "web") return std::string("1700000000-1");
    return Fail(Errorf("container named \"{}\" not found", name));
  };
  EXPECT_EQ(resolveContainer("", "", "web", lookup)->ID, "1700000000-1");
  // A given hash wins, so the name is not looked up at all.
  EXPECT_EQ(resolveContainer("", "1700000000-2", "web", lookup)->ID, "1700000000-2");
  // An error from the lookup is passed through with its message unchanged.
  EXPECT_EQ(resolveContainer("", "", "ghost", lookup).error().message(),
            "container named \"ghost\" not found");
}

}  // namespace
}  // namespace vesk::container
