/*
 * Tests the Windows side of the machine probe against a fake host: parsing of the distribution
 * list and of the inspect script's answer, and Collect, which asks wsl.exe for its status, then
 * for its list, and runs the inspect script inside the distribution only when Vesk is listed.
 * CollectTest routes each fake wsl.exe call by its arguments, so one test can script all three
 * answers. Free disk space and a vesk.exe found elsewhere on the search path are probed whether or
 * not WSL is present.
 */
#include "desktop/probe.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "util/wide.h"

namespace vesk::desktop {
namespace {

using testing::FakeHost;
using Args = std::vector<std::string>;

// The header row, the version-3 row, a row too short to hold a state and a version, and the blank
// line are dropped. The "*" of the default distribution is stripped, names may hold spaces, and a
// last row without a line break still counts, which leaves four rows.
TEST(ParseDistroList, KeepsVersionOneAndTwoRows) {
  const std::string out =
      "  NAME                   STATE           VERSION\r\n"
      "* Ubuntu                 Running         2\r\n"
      "  Ubuntu 22.04 LTS       Running         2\r\n"
      "  Legacy                 Stopped         1\r\n"
      "  Future                 Stopped         3\r\n"
      "  Broken two\r\n"
      "\r\n"
      "  Vesk   Stopped   2";
  const auto list = ParseDistroList(out);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].Name, "Ubuntu");
  EXPECT_EQ(list[0].State, "Running");
  EXPECT_EQ(list[0].Version, 2);
  EXPECT_EQ(list[1].Name, "Ubuntu 22.04 LTS");
  EXPECT_EQ(list[2].Name, "Legacy");
  EXPECT_EQ(list[2].Version, 1);
  EXPECT_EQ(list[3].Name, "Vesk");
  EXPECT_TRUE(ParseDistroList("").empty());
}

// Names compare without letter case and the first match in list order wins, so "VESK" with version
// 1 comes back ahead of "vesk".
TEST(FindDistro, IgnoresLetterCase) {
  const std::vector<Distro> list = {
      {"Ubuntu", 2, "Running"}, {"VESK", 1, "Stopped"}, {"vesk", 2, "Stopped"}};
  const auto found = findDistro(list, "Vesk");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Name, "VESK");
  EXPECT_FALSE(findDistro(list, "Debian"));
}

// Marker turns true when either the ALPINE or the MARKER line carries a value. CLI and DAEMON need
// exactly "yes", so "CLI:yes!" is refused. MISS lines are trimmed, including spaces before the
// key, and blank ones are skipped.
TEST(ParseInspect, LineRules) {
  struct Case {
    std::string_view name, out;
    bool marker, cli, daemon;
    Args missing;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"empty markers", "ALPINE:\nMARKER:\n", false, false, false, {}},
           {"alpine version", "ALPINE:3.24.4\r\nMARKER:\r\n", true, false, false, {}},
           {"marker file", "ALPINE:\nMARKER:vesk 1\n", true, false, false, {}},
           {"everything", "ALPINE:3.24.4\nMARKER:\nCLI:yes\nDAEMON:yes\n", true, true, true, {}},
           {"missing commands", "  MISS:ping \nMISS:\nMISS:   \nMISS:umount\nCLI:yes!\n", false,
            false, false, Args{"ping", "umount"}},
       }) {
    Probe p;
    parseInspect(c.out, p);
    EXPECT_EQ(p.Marker, c.marker) << c.name;
    EXPECT_EQ(p.HasCLI, c.cli) << c.name;
    EXPECT_EQ(p.HasDaemon, c.daemon) << c.name;
    EXPECT_EQ(p.MissingCmds, c.missing) << c.name;
  }
}

class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.env.onPath["wsl.exe"] = "C:\\Windows\\System32\\wsl.exe";
    fake.files.dirs.insert("C:\\");
    fake.files.free["C:\\"] = 50ull << 30;
  }
  // Answers the status call with the given text and exit code, and the list call with the list
  // text and exit 0. Any other call is the inspect run and gets the inspect text.
  void Reply(std::string status, std::uint32_t statusCode, std::string list,
             std::string inspect = {}) {
    fake.processes.reply = [=](const Child& c) -> Result<Exited> {
      if (c.args == Args{"--status"}) return Exited{status, statusCode};
      if (c.args == Args{"-l", "-v"}) return Exited{list, 0};
      return Exited{inspect, 0};
    };
  }
  FakeHost fake;
};

// Without wsl.exe not one process is started. Free space is still measured at C:\, the nearest
// existing folder of C:\Vesk, and a vesk.exe outside the install folder is still reported.
TEST_F(CollectTest, NoWSLMeansOnlyDiskAndSearchPath) {
  fake.env.onPath.clear();
  fake.env.onPath["vesk.exe"] = "D:\\old\\vesk.exe";
  const Probe p = Collect(fake.host, "C:\\Vesk").value();
  EXPECT_FALSE(p.WSLExe);
  EXPECT_FALSE(p.WSLReady);
  EXPECT_TRUE(fake.processes.runs.empty());
  EXPECT_TRUE(p.FreeKnown);
  EXPECT_EQ(p.FreeBytes, 50ull << 30);
  EXPECT_EQ(p.ForeignVesk, "D:\\old\\vesk.exe");
}

// Readiness needs a zero exit code and no hint in the text. The hints match in any letter case and
// in Russian, and the Wsl/0x80370102 error text counts as disabled virtualization.
TEST_F(CollectTest, StatusTextDecidesReadiness) {
  struct Case {
    std::string_view name, status;
    std::uint32_t code;
    bool ready, virt, reboot;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"ready", "Default Version: 2\n", 0, true, false, false},
           {"failed run", "", 1, false, false, false},
           {"virtualization any case", "Please enable VIRTUALIZATION in BIOS", 0, false, true,
            false},
           {"error code", "Error code: Wsl/0x80370102", 1, false, true, false},
           {"russian virtualization", "Включите Виртуализацию", 0, false, true, false},
           {"reboot", "A REBOOT is required", 0, false, false, true},
           {"russian reboot", "Требуется Перезагрузка", 0, false, false, true},
       }) {
    fake.processes.runs.clear();
    Reply(std::string(c.status), c.code, "");
    const Probe p = Collect(fake.host, "C:\\Vesk").value();
    EXPECT_TRUE(p.WSLExe) << c.name;
    EXPECT_EQ(p.WSLReady, c.ready) << c.name;
    EXPECT_EQ(p.VirtualizationDisabled, c.virt) << c.name;
    EXPECT_EQ(p.NeedsReboot, c.reboot) << c.name;
    // The list is asked for whatever the status said.
    ASSERT_EQ(fake.processes.runs.size(), 2u) << c.name;
    EXPECT_EQ(fake.processes.runs[1].child.args, (Args{"-l", "-v"})) << c.name;
  }
}

TEST_F(CollectTest, LooksInsideVeskOnlyWhenItExists) {
  Reply("", 0, "NAME STATE VERSION\nUbuntu Running 2\n");
  Probe p = Collect(fake.host, "C:\\Vesk").value();
  EXPECT_EQ(p.Distros.size(), 1u);
  EXPECT_EQ(fake.processes.runs.size(), 2u);
  EXPECT_FALSE(p.Marker);

  fake.processes.runs.clear();
  // Lowercase "vesk" behind the default star still matches. The script is then written to the
  // Windows temporary folder and run by its /mnt/c path, as root, in the distribution named
  // "Vesk"; this is the third call.
  Reply("", 0, "* vesk Stopped 2\n", "ALPINE:3.24.4\nCLI:yes\nMISS:ping\n");
  p = Collect(fake.host, "C:\\Vesk").value();
  ASSERT_EQ(fake.processes.runs.size(), 3u);
  EXPECT_EQ(fake.processes.runs[2].child.args,
            (Args{"-d", "Vesk", "-u", "root", "--exec", "/bin/sh",
                  "/mnt/c/Users/u/AppData/Local/Temp/vesk-inspect.sh"}));
  EXPECT_EQ(fake.files.files.at("C:\\Users\\u\\AppData\\Local\\Temp\\vesk-inspect.sh"),
            kInspectScript);
  EXPECT_TRUE(p.Marker);
  EXPECT_TRUE(p.HasCLI);
  EXPECT_FALSE(p.HasDaemon);
  EXPECT_EQ(p.MissingCmds, Args{"ping"});
}

// The wsl.exe of Windows 10 answers the status and the list in UTF-16 even with WSL_UTF8=1.
TEST_F(CollectTest, Utf16AnswersOfWindows10) {
  // Encodes little-endian UTF-16 behind the FF FE byte order mark, so U+0422 becomes the bytes
  // 0x22, 0x04.
  const auto utf16 = [](std::string_view text) {
    std::string out = "\xff\xfe";
    for (const char16_t u : Utf16(text)) {
      out.push_back(static_cast<char>(u & 0xFF));
      out.push_back(static_cast<char>(u >> 8));
    }
    return out;
  };
  // The list answer loses its two mark bytes through substr(2), so this checks that the list is
  // still decoded as UTF-16 without the mark.
  Reply(utf16("Требуется перезагрузка.\r\n"), 0,
        utf16("  NAME            STATE           VERSION\r\n* Vesk            Stopped         2\r\n"
              "  Ubuntu 22.04 LTS Running        2\r\n")
            .substr(2),
        "ALPINE:3.24.4\nCLI:yes\nDAEMON:yes\n");
  const Probe p = Collect(fake.host, "C:\\Vesk").value();
  EXPECT_TRUE(p.NeedsReboot);
  ASSERT_EQ(p.Distros.size(), 2u);
  EXPECT_EQ(p.Distros[0].Name, "Vesk");
  EXPECT_EQ(p.Distros[1].Name, "Ubuntu 22.04 LTS");
  EXPECT_TRUE(p.Marker);
  EXPECT_TRUE(p.HasDaemon);
}

TEST_F(CollectTest, InspectRunErrorWithoutOutputTeachesNothing) {
  fake.processes.reply = [](const Child& c) -> Result<Exited> {
    if (c.args == Args{"-l", "-v"}) return Exited{"Vesk Stopped 2\n", 0};
    // Seven arguments pick out the inspect run, which fails with nothing but white space; the
    // status call gets a default Exited.
    if (c.args.size() == 7) return Exited{" \r\n", 1};
    return Exited{};
  };
  const Probe p = Collect(fake.host, "C:\\Vesk").value();
  EXPECT_FALSE(p.Marker);
  EXPECT_TRUE(p.MissingCmds.empty());
}

TEST(DiskFree, MeasuresTheNearestExistingFolder) {
  FakeHost fake;
  fake.files.dirs = {"C:\\", "C:\\Users"};
  // Only C:\Users has a free-space entry, so "C:\Users\new\Vesk" climbs two levels and asks that
  // folder alone. C:\Other climbs to C:\, which has no entry in this fake.
  fake.files.free["C:\\Users"] = 12345;
  EXPECT_EQ(diskFree(fake.host, "C:\\Users\\new\\Vesk"),
            std::make_pair(std::uint64_t{12345}, true));
  EXPECT_EQ(fake.files.asked, Args{"C:\\Users"});
  EXPECT_EQ(diskFree(fake.host, ""), std::make_pair(std::uint64_t{0}, false));
  // The volume answers nothing: unknown.
  EXPECT_EQ(diskFree(fake.host, "C:\\Other"), std::make_pair(std::uint64_t{0}, false));
  // No existing folder up to the root.
  EXPECT_EQ(diskFree(fake.host, "Q:\\a\\b"), std::make_pair(std::uint64_t{0}, false));
}

TEST(FindForeignCommand, IgnoresTheInstalledOneWhateverItsCase) {
  FakeHost fake;
  EXPECT_EQ(findForeignCommand(fake.host, "C:\\Vesk"), "");
  // The found path compares without letter case and ignores a trailing backslash on the install
  // folder, so c:\VESK\Vesk.EXE is not foreign.
  fake.env.onPath["vesk.exe"] = "c:\\VESK\\Vesk.EXE";
  EXPECT_EQ(findForeignCommand(fake.host, "C:\\Vesk"), "");
  EXPECT_EQ(findForeignCommand(fake.host, "C:\\Vesk\\"), "");
  fake.env.onPath["vesk.exe"] = "C:\\tools\\vesk.exe";
  EXPECT_EQ(findForeignCommand(fake.host, "C:\\Vesk"), "C:\\tools\\vesk.exe");
}

}  // namespace
}  // namespace vesk::desktop
