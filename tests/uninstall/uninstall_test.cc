/*
 * Unit tests for the uninstaller's helpers and its relaunch step on a FakeHost. Argument parsing
 * falls back to the settings file and then to the program's own folder. Name matching recognises
 * the temporary copy, and a cmd.exe line deletes it. The page's start script and window titles
 * depend on language, and relaunchCopy copies the program and starts the removal run.
 */
#include <gtest/gtest.h>

#include "desktop/fakes.h"
#include "uninstall/uninstaller.h"

namespace vesk::uninstall {
namespace {

using desktop::testing::FakeHost;
using Strings = std::vector<std::string>;

TEST(ParseArgs, FlagsThenSettingsAndTheProgramFolder) {
  FakeHost m;
  const std::string exe = "D:\\Apps\\Vesk\\VeskUninstall.exe";
  struct Case {
    Strings args;
    bool run;
    std::string dir, lang;
  };
  // In the third case a --dir without a value and a stray word are ignored, and fr is not taken,
  // so the language falls back to ru. In the fourth, empty values count as missing. The folder
  // defaults to the one holding the program.
  for (const Case& c : std::initializer_list<Case>{
           {{}, false, "D:\\Apps\\Vesk", "ru"},
           {{"--run", "--dir", "C:\\V", "--lang", "de"}, true, "C:\\V", "de"},
           {{"--lang", "fr", "x", "--dir"}, false, "D:\\Apps\\Vesk", "ru"},
           {{"--lang", "", "--dir", ""}, false, "D:\\Apps\\Vesk", "ru"},
       }) {
    const Args a = parseArgs(m.host, c.args, exe);
    EXPECT_EQ(a.run, c.run);
    EXPECT_EQ(a.dir, c.dir);
    EXPECT_EQ(a.lang, c.lang);
  }
  // Without --lang the language of the settings.
  m.files.files["C:\\Users\\u\\AppData\\Local\\Vesk\\settings.json"] = R"({"lang":"uk"})";
  // The settings file is consulted only when --lang gives no usable value.
  EXPECT_EQ(parseArgs(m.host, {}, exe).lang, "uk");
}

TEST(Copy, NameCommandLinesAndStartScript) {
  // The name is compared without regard to case or folder, and a bare name with no folder also
  // counts.
  EXPECT_TRUE(launchedCopy("C:\\Temp\\VeskUninstall-run.exe"));
  EXPECT_TRUE(launchedCopy("C:\\Temp\\veskuninstall-RUN.EXE"));
  EXPECT_FALSE(launchedCopy("C:\\Vesk\\VeskUninstall.exe"));
  EXPECT_TRUE(launchedCopy("VeskUninstall-run.exe"));

  // cmd.exe by its full path, run in the system folder, never found in the temporary folder.
  struct Case {
    std::string system, path, line;
  };
  // The ping of two echoes delays del by about a second. A system folder containing a space gets
  // the cmd.exe path quoted. Quote characters in the copy's path are dropped, and that path is
  // always quoted.
  for (const Case& c : std::initializer_list<Case>{
           {"C:\\Windows\\system32", "C:\\Users\\Home User\\Temp\\VeskUninstall-run.exe",
            "C:\\Windows\\system32\\cmd.exe /c ping 127.0.0.1 -n 2 >nul & del /f /q "
            "\"C:\\Users\\Home User\\Temp\\VeskUninstall-run.exe\""},
           {"C:\\Windows\\system32", "C:\\a\"b\".exe",
            "C:\\Windows\\system32\\cmd.exe /c ping 127.0.0.1 -n 2 >nul & del /f /q "
            "\"C:\\ab.exe\""},
           {"D:\\My Windows\\System32", "C:\\T\\VeskUninstall-run.exe",
            "\"D:\\My Windows\\System32\\cmd.exe\" /c ping 127.0.0.1 -n 2 >nul & del /f /q "
            "\"C:\\T\\VeskUninstall-run.exe\""},
       }) {
    const SelfDelete run = selfDeleteCommand(c.system, c.path);
    EXPECT_EQ(run.program, c.system + "\\cmd.exe");
    EXPECT_EQ(run.workDir, c.system);
    EXPECT_EQ(run.commandLine, c.line);
  }

  // The run flag is emitted only when true. The language is always set.
  EXPECT_EQ(startScript(false, "en"), "window.__lang = \"en\";");
  EXPECT_EQ(startScript(true, "ru"), "window.__run = true; window.__lang = \"ru\";");
  EXPECT_EQ(windowTitle("ru"), "Удалить Vesk");
  EXPECT_EQ(windowTitle("en"), "Uninstall Vesk");
  EXPECT_EQ(windowTitle("de"), "Vesk deinstallieren");
  EXPECT_EQ(windowTitle("uk"), "Видалити Vesk");
}

TEST(RelaunchCopy, CopiesAndStartsTheRemovalRun) {
  FakeHost m;
  m.files.files["D:\\Vesk\\VeskUninstall.exe"] = "MZ program";
  // The copy goes to the user's temporary folder under the -run name and starts with --run plus
  // the folder and language.
  ASSERT_TRUE(relaunchCopy(m.host, "D:\\Vesk\\VeskUninstall.exe", "D:\\Vesk", "de"));
  const std::string copy = "C:\\Users\\u\\AppData\\Local\\Temp\\VeskUninstall-run.exe";
  EXPECT_EQ(m.files.files.at(copy), "MZ program");
  ASSERT_EQ(m.processes.starts.size(), 1u);
  EXPECT_EQ(m.processes.starts[0].child.program, copy);
  EXPECT_EQ(m.processes.starts[0].child.args,
            (Strings{"--run", "--dir", "D:\\Vesk", "--lang", "de"}));

  // A missing source fails before anything starts, while a start failure passes its message
  // through unchanged.
  EXPECT_FALSE(relaunchCopy(m.host, "D:\\Missing.exe", "D:\\Vesk", "de"));
  m.processes.startError = Error("Access is denied.");
  const auto refused = relaunchCopy(m.host, "D:\\Vesk\\VeskUninstall.exe", "D:\\Vesk", "de");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Access is denied.");
}

}  // namespace
}  // namespace vesk::uninstall
