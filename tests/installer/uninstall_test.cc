/*
 * Checks Uninstall and the steps it is built from against a scripted machine whose fake file
 * system and registry look like a finished install. Each Uninstall test builds a fresh Installed,
 * runs Uninstall on kD, and checks three things: the returned report and status, the external
 * commands in the order they ran, and what is left on disk and in the user's Path. The later tests
 * call the helpers directly. They pin which folders may be deleted whole, which Path entries count
 * as the install folder, and that the registry value type survives the rewrite.
 */
#include "desktop/uninstall.h"

#include <gtest/gtest.h>

#include "install_fixture.h"

namespace vesk::desktop {
namespace {

using testing::kOwnDistro;
using testing::ScriptedMachine;
using testing::VeskRow;
using Lines = std::vector<std::string>;

// kD is the folder every Uninstall call gets. The other three are per-user folders that the tests
// expect to be removed entirely or cleaned of the program's own entries only.
constexpr const char* kD = "C:\\VeskInstall";
constexpr const char* kAppDir = "C:\\Users\\u\\AppData\\Local\\Vesk";
constexpr const char* kTemp = "C:\\Users\\u\\AppData\\Local\\Temp";
constexpr const char* kStartMenu =
    "C:\\Users\\u\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Vesk";

// A machine after an install into C:\VeskInstall, with a user's file among the program files.
struct Installed {
  ScriptedMachine m;
  // The reference aliases the fake's map so paths can be added and checked directly. It is
  // declared after m, so m is already constructed when it binds.
  std::map<std::string, std::string>& files = m.fake.files.files;

  Installed() {
    auto& fs = m.fake.files;
    const std::string d = kD;
    for (const char* dir :
         {"\\stage", "\\cache", "\\setup-webview\\x", "\\app-webview", "\\distro"})
      (void)fs.MkdirAll(d + dir);
    // notes.txt is the user's file, and distro\ext4.vhdx is the disk that the foreign-distribution
    // test expects to stay.
    for (const char* f : {"\\vesk.exe", "\\VeskApp.exe", "\\VeskUninstall.exe", "\\vesk.ico",
                          "\\settings.json", "\\veskd.log", "\\stage\\vesk", "\\cache\\a.tar.gz",
                          "\\distro\\ext4.vhdx", "\\notes.txt"})
      files[d + f] = "x";
    (void)fs.MkdirAll(kAppDir);
    files[std::string(kAppDir) + "\\settings.json"] = "{}";
    // Temp mixes the program's scripts with other.txt, which must survive, so only named files may
    // be deleted there.
    for (const char* f : {"\\vesk.ico", "\\vesk-inspect.sh", "\\vesk-group.sh",
                          "\\vesk-inventory.sh", "\\vesk-inventory-state.sh", "\\other.txt"})
      files[kTemp + std::string(f)] = "x";
    files["C:\\Users\\u\\Desktop\\Vesk.lnk"] = "x";
    // Other.lnk shows that only the program's own desktop shortcut goes.
    files["C:\\Users\\u\\Desktop\\Other.lnk"] = "x";
    (void)fs.MkdirAll(kStartMenu);
    files[std::string(kStartMenu) + "\\Vesk.lnk"] = "x";
    files[std::string(kStartMenu) + "\\Vesk deinstallieren.lnk"] = "x";
    // The install folder appears twice, once with a trailing backslash and once in lower case,
    // beside an empty entry and the app-data folder. Uninstall must leave exactly C:\Tools, stored
    // under the original expand-string type.
    m.fake.registry.strings[{"Environment", "Path"}] = {
        "C:\\Tools;C:\\VeskInstall\\;;c:\\veskinstall;C:\\Users\\u\\AppData\\Local\\Vesk",
        kRegExpandSz};
  }
  bool Has(const std::string& path) { return m.fake.files.Exists(path); }
  // at() throws if the value was deleted rather than rewritten, which fails the calling test.
  std::string Path() { return m.fake.registry.strings.at({"Environment", "Path"}).text; }
};

TEST(Uninstall, OwnDistributionIsUnregisteredAndEverythingGoes) {
  Installed s;
  // list and inspect script the machine's answers; kOwnDistro makes inspection recognise the
  // distribution as the program's own, so it is unregistered.
  s.m.list = VeskRow(2);
  s.m.inspect = kOwnDistro;
  const auto [report, status] = Uninstall(s.m.host, kD);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(report.DistroRemoved);
  EXPECT_EQ(report.DistroKept, "");
  // Commands() returns every command run, in order, so the whole sequence is compared at once.
  const Lines commands = s.m.Commands();
  // The daemon answers its status and is stopped, the two images end, then the distribution.
  EXPECT_EQ(commands, (Lines{"wsl.exe -d Vesk -u root --exec /usr/local/bin/veskd status",
                             "wsl.exe -d Vesk -u root --exec /usr/local/bin/veskd down",
                             "taskkill.exe /F /IM VeskApp.exe", "taskkill.exe /F /IM VeskSetup.exe",
                             "wsl.exe --terminate Vesk", "wsl.exe --unregister Vesk"}));
  // runs[2] is the first taskkill; it must start hidden and with kCreateNoWindow set so no console
  // flashes.
  EXPECT_TRUE(s.m.fake.processes.runs[2].child.hidden);
  EXPECT_NE(s.m.fake.processes.runs[2].child.flags & kCreateNoWindow, 0u);

  EXPECT_FALSE(s.Has(kD));
  EXPECT_FALSE(s.Has(kAppDir));
  // Each spelling of the install folder, the empty entry and the app-data entry are gone, and the
  // value is written once with one change broadcast.
  EXPECT_EQ(s.Path(), "C:\\Tools");
  EXPECT_EQ(s.m.fake.registry.strings.at({"Environment", "Path"}).type, kRegExpandSz);
  EXPECT_EQ(s.m.fake.registry.broadcasts, 1);
  EXPECT_FALSE(s.Has("C:\\Users\\u\\Desktop\\Vesk.lnk"));
  EXPECT_TRUE(s.Has("C:\\Users\\u\\Desktop\\Other.lnk"));
  EXPECT_FALSE(s.Has(kStartMenu));
  EXPECT_FALSE(s.Has(std::string(kStartMenu) + "\\Vesk deinstallieren.lnk"));
  // Each of the program's temporary scripts is deleted, while other.txt in the same folder stays.
  for (const char* f : {"\\vesk.ico", "\\vesk-inspect.sh", "\\vesk-group.sh", "\\vesk-inventory.sh",
                        "\\vesk-inventory-state.sh"})
    EXPECT_FALSE(s.Has(kTemp + std::string(f))) << f;
  EXPECT_TRUE(s.Has(kTemp + std::string("\\other.txt")));
}

TEST(Uninstall, ForeignDistributionStaysWithTheFolderBesideTheProgramFiles) {
  Installed s;
  s.m.list = VeskRow(2);
  // Inspection output without the own marker marks the distribution as foreign, so it is kept and
  // reported as "foreign".
  s.m.inspect = "ALPINE:\nMARKER:\n";
  const auto [report, status] = Uninstall(s.m.host, kD);
  ASSERT_TRUE(status);
  EXPECT_FALSE(report.DistroRemoved);
  EXPECT_EQ(report.DistroKept, "foreign");
  for (const auto& c : s.m.Commands())
    EXPECT_FALSE(c.starts_with("wsl.exe --unregister")) << c;
  const std::string d = kD;
  // With a kept distribution the folder is not removed whole: the program's files and folders go
  // one by one, and distro and notes.txt stay.
  for (const char* gone :
       {"\\vesk.exe", "\\VeskApp.exe", "\\VeskUninstall.exe", "\\vesk.ico", "\\stage", "\\cache",
        "\\setup-webview", "\\app-webview", "\\settings.json", "\\veskd.log"})
    EXPECT_FALSE(s.Has(d + gone)) << gone;
  EXPECT_TRUE(s.Has(d + "\\distro\\ext4.vhdx"));
  EXPECT_TRUE(s.Has(d + "\\notes.txt"));
  EXPECT_EQ(s.Path(), "C:\\Tools");
}

// No list is scripted, so no distribution is found, no wsl.exe -- command runs, and the folder
// goes whole, notes.txt included.
TEST(Uninstall, NoDistributionRemovesTheWholeFolder) {
  Installed s;
  const auto [report, status] = Uninstall(s.m.host, kD);
  ASSERT_TRUE(status);
  EXPECT_FALSE(report.DistroRemoved);
  EXPECT_EQ(report.DistroKept, "");
  EXPECT_FALSE(s.Has(kD));
  for (const auto& c : s.m.Commands())
    EXPECT_FALSE(c.starts_with("wsl.exe --")) << c;
}

// Each block uses a fresh machine, so one failure cannot leak into the next.
TEST(Uninstall, FailuresStopAtTheirStep) {
  {
    Installed s;
    s.m.list = VeskRow(2);
    s.m.inspect = kOwnDistro;
    // Replies keyed by "--unregister" make that command print Access denied and exit 1. The
    // message drops the trailing CRLF and is prefixed with the step name.
    s.m.replies["--unregister"] = {"Access denied.\r\n", 1};
    const auto [report, status] = Uninstall(s.m.host, kD);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "unregister: Access denied.");
    EXPECT_FALSE(report.DistroRemoved);
    // Path, shortcuts and folders are untouched.
    EXPECT_NE(s.Path().find("VeskInstall"), std::string::npos);
    EXPECT_TRUE(s.Has("C:\\Users\\u\\Desktop\\Vesk.lnk"));
    EXPECT_TRUE(s.Has(std::string(kD) + "\\VeskApp.exe"));
  }
  {
    Installed s;
    // A failed registry read is returned verbatim, and the program files are still present
    // afterwards.
    s.m.fake.registry.readError = Error("open registry key Environment: Access is denied.");
    const auto [report, status] = Uninstall(s.m.host, kD);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "open registry key Environment: Access is denied.");
    EXPECT_TRUE(s.Has(std::string(kD) + "\\VeskApp.exe"));
  }
  {
    Installed s;
    // removeFailing makes deleting kD fail, and the error names the path.
    s.m.fake.files.removeFailing.insert(kD);
    const auto [report, status] = Uninstall(s.m.host, kD);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "remove C:\\VeskInstall: Access is denied.");
  }
}

TEST(Uninstall, DriveRootsAndShortPathsAreRefusedBeforeAnything) {
  // Each case is a drive root with or without a backslash, or a path that reaches a root through
  // "." or "..". Each is refused before any process runs.
  for (const std::string dir : {"C:\\", "d:\\", "D:", "C:\\.", "C:\\x\\.."}) {
    Installed s;
    const auto [report, status] = Uninstall(s.m.host, dir);
    ASSERT_FALSE(status) << dir;
    EXPECT_TRUE(status.error().message().starts_with("refuse to delete ")) << dir;
    EXPECT_TRUE(s.m.fake.processes.runs.empty()) << dir;
  }
  EXPECT_EQ(refuseBroadDelete("C:\\").error().message(), "refuse to delete C:\\");
  // A UNC share root is refused as well, and C:\Vesk passes.
  EXPECT_FALSE(refuseBroadDelete("\\\\srv\\share\\"));
  EXPECT_TRUE(refuseBroadDelete("C:\\Vesk"));
}

// In every case the program files go. The folder goes whole only if it holds VeskApp.exe or
// vesk.exe and is not a home, Documents, an ancestor of Temp, a folder with NTUSER.DAT, or one
// with desktop.ini.
TEST(RemoveInstallTree, OnlyAnInstallationIsRemovedWhole) {
  struct Case {
    std::string name, dir;
    std::vector<std::string> files;
    bool whole;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"installation", "D:\\Tools\\Vesk", {"VeskApp.exe", "mine.txt"}, true},
           {"only the bridge", "D:\\Tools\\Vesk", {"vesk.exe", "mine.txt"}, true},
           {"no program of ours", "D:\\Tools\\Vesk", {"mine.txt"}, false},
           {"home folder", "C:\\Users\\u", {"VeskUninstall.exe", "mine.txt"}, false},
           {"documents", "C:\\Users\\u\\Documents", {"VeskUninstall.exe", "mine.txt"}, false},
           {"above the temporary folder",
            "C:\\Users\\u\\AppData",
            {"VeskApp.exe", "mine.txt"},
            false},
           {"a profile root elsewhere",
            "D:\\Profile",
            {"VeskApp.exe", "NTUSER.DAT", "mine.txt"},
            false},
           {"a shell folder", "D:\\Music", {"VeskApp.exe", "desktop.ini", "mine.txt"}, false},
       }) {
    ScriptedMachine m;
    (void)m.fake.files.MkdirAll(c.dir);
    for (const auto& f : c.files)
      m.fake.files.files[c.dir + "\\" + f] = "x";
    // The call must succeed even when it keeps the folder, so mine.txt decides which path was
    // taken.
    ASSERT_TRUE(removeInstallTree(m.host, c.dir, true)) << c.name;
    EXPECT_EQ(m.fake.files.Exists(c.dir + "\\mine.txt"), !c.whole) << c.name;
    EXPECT_FALSE(m.fake.files.Exists(c.dir + "\\VeskApp.exe")) << c.name;
    EXPECT_FALSE(m.fake.files.Exists(c.dir + "\\VeskUninstall.exe")) << c.name;
  }
}

TEST(DropPathEntry, FolderAndEmptiesLeave) {
  struct Case {
    std::string list, dir, want;
  };
  // Entries equal to the folder, ignoring case, a trailing separator and surrounding spaces, are
  // dropped with the empties. Kept entries are trimmed, and C:\V\sub and C:\V2 show that a prefix
  // alone does not match.
  for (const Case& c : std::initializer_list<Case>{
           {"C:\\Tools;C:\\VeskInstall\\;;c:\\veskinstall", "C:\\VeskInstall", "C:\\Tools"},
           {" C:\\A ; ;C:\\B/", " C:\\VeskInstall/ ", "C:\\A;C:\\B/"},
           {"", "C:\\V", ""},
           {";;", "C:\\V", ""},
           {"C:\\V\\sub;C:\\V2", "C:\\V", "C:\\V\\sub;C:\\V2"},
       }) {
    EXPECT_EQ(DropPathEntry(c.list, c.dir), c.want) << c.list;
  }
}

TEST(DropInstallFromPath, TypeKeptAndMissingValueCountsAsEmpty) {
  // The rewritten value keeps whichever string type it had.
  for (const std::uint32_t type : {kRegSz, kRegExpandSz}) {
    ScriptedMachine m;
    m.fake.registry.strings[{"Environment", "Path"}] = {"C:\\Tools;C:\\V", type};
    ASSERT_TRUE(dropInstallFromPath(m.host, "C:\\V"));
    EXPECT_EQ(m.fake.registry.strings.at({"Environment", "Path"}).text, "C:\\Tools");
    EXPECT_EQ(m.fake.registry.strings.at({"Environment", "Path"}).type, type);
  }
  // A machine with no Path value gets an empty one of type kRegExpandSz rather than an error.
  ScriptedMachine m;
  ASSERT_TRUE(dropInstallFromPath(m.host, "C:\\V"));
  EXPECT_EQ(m.fake.registry.strings.at({"Environment", "Path"}).text, "");
  EXPECT_EQ(m.fake.registry.strings.at({"Environment", "Path"}).type, kRegExpandSz);
}

}  // namespace
}  // namespace vesk::desktop
