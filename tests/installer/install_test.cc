/*
 * Drives Install and its helper steps on a ScriptedMachine, where wsl.exe and powershell.exe
 * answer by their arguments and files and registry are in memory. Scenario pairs that machine with
 * Options that hold seven program blobs and a progress recorder, plus an Installer whose digest
 * matches its in-memory archive. The full-run tests compare the exact percentage and text of each
 * progress report, the non-probe command lines in order, and the files, registry and launched app
 * left behind. The remaining tests call the single steps directly: enabling WSL, running the stage
 * script, writing shortcuts, prepending to the user Path, and remembering the language.
 */
#include "desktop/install.h"

#include <gtest/gtest.h>

#include "desktop/wsl.h"
#include "install_fixture.h"
#include "util/sha256.h"

namespace vesk::desktop {
namespace {

using testing::kCompleteDistro;
using testing::kOwnDistro;
using testing::ScriptedMachine;
using testing::VeskRow;
using Lines = std::vector<std::string>;
using Reports = std::vector<std::pair<int, std::string>>;

// The install folder under kLocal. kLinuxD is the same folder as the stage script sees it, with
// drive C mapped to /mnt/c and backslashes turned into slashes.
constexpr const char* kD = "C:\\Users\\u\\AppData\\Local\\Vesk";
constexpr const char* kLinuxD = "/mnt/c/Users/u/AppData/Local/Vesk";
constexpr const char* kArchive =
    "C:\\Users\\u\\AppData\\Local\\Vesk\\cache\\alpine-minirootfs-3.24.4-x86_64.tar.gz";
constexpr const char* kStartMenu =
    "C:\\Users\\u\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Vesk";

// Russian report texts that several expected report lists share.
const std::string kDownload = "Скачиваю Alpine, около 4 МБ";
const std::string kChecking = "Проверяю, что уже установлено";
const std::string kWindows = "Кладу команду vesk и приложение в выбранную папку";

// One install folder on a machine with WSL ready, no distribution and room to spare.
struct Scenario {
  ScriptedMachine m;
  Reports reports;
  Options o;
  // Two and a half chunks of download.
  const std::string archive = std::string(2 * kDownloadChunk + kDownloadChunk / 2, 'a');

  Scenario() {
    // 20 << 30 = 21474836480 bytes free at the install folder.
    m.Free(kD, 20ull << 30);
    m.http.reply.status = 200;
    m.http.reply.statusText = "200 OK";
    // The declared length equals the body, so the download reports have a known total.
    m.http.reply.length = static_cast<std::int64_t>(archive.size());
    m.http.body = archive;
    o.Dir = kD;
    // In order: cli.exe, app.exe, the two Linux programs, a bootstrap script with CRLF line ends,
    // the icon and the uninstaller. The fresh-install test finds them as vesk.exe, VeskApp.exe,
    // stage\vesk, stage\veskd, stage\bootstrap.sh (with LF line ends), vesk.ico and
    // VeskUninstall.exe.
    o.Files = {"cli.exe", "app.exe",      "vesk-linux", "veskd-linux", "#!/bin/sh\r\necho boot\r\n",
               "icon",    "uninstall.exe"};
    o.Progress = [this](int p, const std::string& t) { reports.emplace_back(p, t); };
    o.Lang = "de";
  }

  Status RunInstall(std::stop_token stop = {}) {
    // The digest is taken from the same archive string the getter serves, so verification passes
    // unless a case changes the reply.
    Installer in{m.host, m.http, {"https://alpine.test/x.tar.gz", Sha256Hex(archive)}};
    return Install(in, stop, o);
  }
  std::string Registry() {
    const auto it = m.fake.registry.strings.find({"Environment", "Path"});
    // An empty string when the user Path value does not exist.
    return it == m.fake.registry.strings.end() ? "" : it->second.text;
  }
};

class InstallTest : public Scenario, public ::testing::Test {};

// The expected stage-script line as ScriptedMachine::Line joins it, with program and arguments
// separated by single spaces.
const std::string kStageRun = std::string("wsl.exe -d Vesk -u root --exec /bin/sh ") + kLinuxD +
                              "/stage/bootstrap.sh " + kLinuxD + "/stage";

TEST_F(InstallTest, FreshMachineDownloadsImportsBootstrapsAndLaunches) {
  o.LaunchApp = true;
  ASSERT_TRUE(RunInstall());
  // The four download reports match 8 + 42 × got / total rounded down: 0, 1, 2 and 2.5 chunks out
  // of 2.5 give 8, 24, 41 and 50.
  EXPECT_EQ(reports, (Reports{{2, kChecking},
                              {8, kDownload},
                              {24, kDownload},
                              {41, kDownload},
                              {50, kDownload},
                              {62, "Создаю дистрибутив Vesk"},
                              {78, "Ставлю iptables, ip и nsenter внутри Linux"},
                              {90, kWindows},
                              {96, "Запускаю приложение Vesk"},
                              {100, "Готово"}}));
  EXPECT_EQ(m.http.urls, Lines{"https://alpine.test/x.tar.gz"});
  const Lines commands = m.Commands();
  // The five commands are the import, the stage script and three powershell runs: the desktop
  // link, the Start menu link and the uninstall link, the last written because VeskUninstall.exe
  // is present.
  ASSERT_EQ(commands.size(), 5u);
  EXPECT_EQ(commands[0],
            std::string("wsl.exe --import Vesk ") + kD + "\\distro " + kArchive + " --version 2");
  EXPECT_EQ(commands[1], kStageRun);
  for (int i = 2; i < 5; ++i)
    EXPECT_TRUE(commands[static_cast<std::size_t>(i)].starts_with("powershell.exe")) << i;

  auto& files = m.fake.files.files;
  const std::string d = kD;
  EXPECT_EQ(files.at(kArchive), archive);
  EXPECT_EQ(files.at(d + "\\stage\\vesk"), "vesk-linux");
  EXPECT_EQ(files.at(d + "\\stage\\veskd"), "veskd-linux");
  EXPECT_EQ(files.at(d + "\\stage\\bootstrap.sh"), "#!/bin/sh\necho boot\n");
  EXPECT_EQ(files.at(d + "\\vesk.exe"), "cli.exe");
  EXPECT_EQ(files.at(d + "\\vesk.ico"), "icon");
  EXPECT_EQ(files.at(d + "\\VeskUninstall.exe"), "uninstall.exe");
  EXPECT_EQ(files.at(d + "\\VeskApp.exe"), "app.exe");
  EXPECT_NE(files.at(d + "\\settings.json").find("\"lang\": \"de\""), std::string::npos);
  // No Path existed before, so it becomes the folder alone, announced with one broadcast.
  EXPECT_EQ(Registry(), kD);
  EXPECT_EQ(m.fake.registry.broadcasts, 1);
  ASSERT_EQ(m.fake.processes.starts.size(), 1u);
  const Child& app = m.fake.processes.starts[0].child;
  EXPECT_EQ(app.program, d + "\\VeskApp.exe");
  EXPECT_TRUE(app.args.empty());
  // The app is started rather than run and waited on, with no arguments and the noWindow flag.
  EXPECT_EQ(app.flags, noWindow);
}

// A complete distro on WSL1 skips the download and import but still converts it and reruns the
// bootstrap. LaunchApp is left unset here, and no app is started.
TEST_F(InstallTest, RepairSwitchesWSL1AndRerunsTheBootstrapWithoutDownload) {
  m.list = VeskRow(1);
  m.inspect = kCompleteDistro;
  ASSERT_TRUE(RunInstall());
  EXPECT_EQ(reports, (Reports{{2, kChecking},
                              {62, "Переключаю дистрибутив Vesk на WSL2"},
                              {78, "Ставлю iptables, ip и nsenter внутри Linux"},
                              {90, kWindows},
                              {100, "Готово"}}));
  EXPECT_TRUE(m.http.urls.empty());
  const Lines commands = m.Commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[0], "wsl.exe --set-version Vesk 2");
  EXPECT_EQ(commands[1], kStageRun);
  EXPECT_TRUE(m.fake.processes.starts.empty());
}

TEST_F(InstallTest, ReadyDistroOnlyRunsTheUpdateScript) {
  m.list = VeskRow(2);
  m.inspect = kCompleteDistro;
  ASSERT_TRUE(RunInstall());
  EXPECT_EQ(reports, (Reports{{2, kChecking},
                              {78, "Обновляю программы Vesk, систему заново не качаю"},
                              {90, kWindows},
                              {100, "Готово"}}));
  EXPECT_TRUE(m.http.urls.empty());
  EXPECT_EQ(m.Commands().at(0), kStageRun);
  // With a complete distro on WSL2, the stage script is the update script, written under the
  // bootstrap.sh name.
  EXPECT_EQ(m.fake.files.files.at(std::string(kD) + "\\stage\\bootstrap.sh"), kUpdateScript);
  // The exact length and the absence of "apk" pin kUpdateScript to a text that never touches
  // packages.
  EXPECT_EQ(kUpdateScript.size(), 215u);
  EXPECT_EQ(kUpdateScript.find("apk"), std::string_view::npos);
}

TEST_F(InstallTest, SubsystemOffNeedsAnElevatedProcess) {
  // A failing --status on a process that is not elevated stops after the first report, before any
  // download or command.
  m.status = {"WSL is not installed", 1};
  const auto got = RunInstall();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrNeedAdmin));
  EXPECT_EQ(got.error().message(), "нужны права администратора, чтобы включить подсистему Linux");
  EXPECT_EQ(reports, (Reports{{2, kChecking}}));
  EXPECT_TRUE(m.http.urls.empty());
  EXPECT_TRUE(m.Commands().empty());
}

// Each case is elevated and starts with WSL off. A reboot is required when the --install output
// mentions reboot in English or Russian in any case, when the second probe's status fails, or when
// it asks for a restart.
TEST(Install, SwitchingTheSubsystemOnEndsInRebootOrGoesOn) {
  struct Case {
    std::string name;
    Exited enable;
    Exited after;  // the second probe's --status
    bool reboot;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"reboot in the output", {"Changes take effect after a REBOOT.", 0}, {"", 0}, true},
           {"russian", {"Перезагрузите компьютер", 1}, {"", 0}, true},
           {"second probe not ready", {"ok", 0}, {"not yet", 1}, true},
           {"second probe asks to restart", {"ok", 0}, {"please reboot", 0}, true},
           {"ready at once", {"ok", 0}, {"Default Version: 2", 0}, false},
       }) {
    Scenario s;
    s.m.fake.env.elevated = true;
    s.m.status = {"WSL is not installed", 1};
    s.m.statusAfter = c.after;
    s.m.replies["--install"] = c.enable;
    const auto got = s.RunInstall();
    EXPECT_EQ(!got && got.error().Is(ErrReboot), c.reboot) << c.name;
    // The archive is downloaded before the subsystem is switched on, and kept for the next run.
    EXPECT_EQ(s.m.fake.files.files.count(kArchive), 1u) << c.name;
    ASSERT_GE(s.m.Commands().size(), 1u) << c.name;
    EXPECT_EQ(s.m.Commands()[0], "wsl.exe --install --no-distribution") << c.name;
    // Report 5 comes after the check (index 0) and the four download reports, which shows that
    // enabling at 52 follows the download.
    EXPECT_EQ(s.reports.at(5),
              (std::pair<int, std::string>{
                  52, "Включаю подсистему Linux. Windows может спросить подтверждение"}))
        << c.name;
    if (!c.reboot) {
      EXPECT_TRUE(got) << c.name;
      // When the second probe reports WSL ready, the install goes straight on to the import.
      EXPECT_TRUE(s.m.Commands().at(1).starts_with("wsl.exe --import Vesk")) << c.name;
    }
  }
  EXPECT_EQ(ErrReboot.message(),
            "перезагрузите компьютер и снова откройте установщик Vesk. Скачанные файлы уже лежат "
            "в выбранной папке");
}

TEST(Install, StepFailuresEndTheInstallWithTheirText) {
  struct Case {
    std::string name;
    std::function<void(ScriptedMachine&, Options&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no folder", [](ScriptedMachine&, Options& o) { o.Dir = ""; }, "не выбрана папка"},
      {"import refused",
       [](ScriptedMachine& m, Options&) {
         // The error text carries wsl.exe's output with its surrounding spaces and CRLF trimmed.
         m.replies["--import"] = {"  Access denied\r\n", 1};
       },
       "не удалось создать дистрибутив: Access denied"},
      {"foreign files in distro",
       [](ScriptedMachine& m, Options&) {
         // Any existing file inside the distro folder blocks the import, which must not overwrite
         // it.
         m.fake.files.files[std::string(kD) + "\\distro\\ext4.vhdx"] = "x";
         (void)m.fake.files.MkdirAll(std::string(kD) + "\\distro");
       },
       std::string("папка ") + kD + "\\distro не пустая, импорт в неё затёр бы чужие файлы"},
      {"bootstrap fails with output",
       [](ScriptedMachine& m, Options&) {
         m.replies["script"] = {"apk: network error\n", 1};
       },
       "установка внутри Linux не удалась: apk: network error"},
      {"bootstrap fails silently",
       [](ScriptedMachine& m, Options&) {
         // With no output, the message falls back to the exit status.
         m.replies["script"] = {"", 7};
       },
       "установка внутри Linux не удалась: exit status 7"},
      {"set-version fails",
       [](ScriptedMachine& m, Options&) {
         m.list = VeskRow(1);
         // kOwnDistro lacks the CLI and DAEMON lines; on WSL1 this case takes the set-version
         // path, whose failure is checked.
         m.inspect = kOwnDistro;
         m.replies["--set-version"] = {"no virtualization\r\n", 1};
       },
       "не удалось включить WSL2: no virtualization"},
      {"download 404",
       [](ScriptedMachine& m, Options&) {
         m.http.reply.status = 404;
         m.http.reply.statusText = "404 Not Found";
       },
       "скачивание Alpine: HTTP 404 Not Found"},
      {"no desktop",
       [](ScriptedMachine& m, Options&) { m.fake.files.dirs.erase("C:\\Users\\u\\Desktop"); },
       "не найден рабочий стол"},
      {"shortcut fails",
       [](ScriptedMachine& m, Options&) {
         // The trailing space of the powershell output is trimmed in the message.
         m.programs["powershell.exe"] = {"Access is denied. ", 1};
       },
       "не удалось создать ярлык: Access is denied."},
      {"app does not start",
       [](ScriptedMachine& m, Options& o) {
         o.LaunchApp = true;
         m.fake.processes.startError = Error("file not found");
       },
       "не удалось открыть приложение Vesk: file not found"},
  };
  for (const auto& c : cases) {
    Scenario s;
    c.arrange(s.m, s.o);
    const auto got = s.RunInstall();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    // An empty report list counts as 0, so every failed case must end short of the 100 report.
    EXPECT_NE(s.reports.empty() ? 0 : s.reports.back().first, 100) << c.name;
  }
}

TEST_F(InstallTest, BlockedPlanFailsWithItsRussianText) {
  m.list = VeskRow(2);
  // A Vesk distro with empty ALPINE and MARKER lines is not ours. The plan is refused as a
  // bulleted message without a trailing newline, before any command runs.
  m.inspect = "ALPINE:\nMARKER:\n";  // a "Vesk" of someone else
  const auto got = RunInstall();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("• ")) << got.error().message();
  EXPECT_FALSE(got.error().message().ends_with("\n"));
  EXPECT_NE(got.error().message().find("Vesk"), std::string::npos);
  EXPECT_TRUE(m.Commands().empty());
}

TEST_F(InstallTest, CancelledAfterTheDownload) {
  std::stop_source stop;
  // The stop is requested at the last download report (50), so the token is seen before the import
  // and no command runs.
  o.Progress = [&](int p, const std::string&) {
    if (p == 50) stop.request_stop();
  };
  const auto got = RunInstall(stop.get_token());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCanceled));
  EXPECT_TRUE(m.Commands().empty());
}

// With no Progress sink, report does nothing; otherwise percentages are clamped to 0..100, so -5
// becomes 0 and 140 becomes 100.
TEST(Report, ClampsAndSkipsWithoutSink) {
  Options o;
  report(o, 50, "nothing happens");
  std::vector<int> seen;
  o.Progress = [&](int p, const std::string&) { seen.push_back(p); };
  report(o, -5, "");
  report(o, 140, "");
  report(o, 42, "");
  EXPECT_EQ(seen, (std::vector<int>{0, 100, 42}));
}

TEST(EnableWSL, OutcomeByOutputAndStatus) {
  struct Case {
    Exited run;
    std::string error;  // empty: success; "reboot": ErrReboot
  };
  // A reboot hint wins whatever the exit code, 0 or 1. Otherwise a non-zero exit becomes an error
  // with the trimmed output, or "exit status N" when the output is empty.
  for (const Case& c : std::initializer_list<Case>{
           {{"The operation completed successfully.", 0}, ""},
           {{"Please Reboot now", 0}, "reboot"},
           {{"ТРЕБУЕТСЯ ПЕРЕЗАГРУЗКА", 1}, "reboot"},
           {{" Access is denied.\r\n", 5},
            "не удалось включить подсистему Linux: Access is denied."},
           {{"", 5}, "не удалось включить подсистему Linux: exit status 5"},
       }) {
    ScriptedMachine m;
    m.replies["--install"] = c.run;
    const auto got = enableWSL(m.host);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.run.output;
    } else if (c.error == "reboot") {
      EXPECT_TRUE(!got && got.error().Is(ErrReboot)) << c.run.output;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
    EXPECT_EQ(m.Commands(), Lines{"wsl.exe --install --no-distribution"});
  }
}

TEST(RunStageScript, LineEndsAndTheCommandLine) {
  ScriptedMachine m;
  const std::string stage = "D:\\My Vesk\\stage";
  ASSERT_TRUE(m.fake.files.MkdirAll(stage));
  // CRLF and lone CR both become LF. "a\r\nb\rc\n\r\r\nd" turns into a, b, c, an empty line, an
  // empty line, then d.
  ASSERT_TRUE(runStageScript(m.host, stage, "a\r\nb\rc\n\r\r\nd"));
  EXPECT_EQ(m.fake.files.files.at(stage + "\\bootstrap.sh"), "a\nb\nc\n\n\nd");
  ASSERT_EQ(m.fake.processes.runs.size(), 1u);
  const Child& c = m.fake.processes.runs[0].child;
  // D:\My Vesk\stage maps to /mnt/d/My Vesk/stage, and each path stays one argument despite its
  // space.
  EXPECT_EQ(c.args, (Lines{"-d", "Vesk", "-u", "root", "--exec", "/bin/sh",
                           "/mnt/d/My Vesk/stage/bootstrap.sh", "/mnt/d/My Vesk/stage"}));
  EXPECT_TRUE(c.hidden);
  EXPECT_NE(c.flags & kCreateNoWindow, 0u);
  // A UNC stage path without a drive letter is refused.
  EXPECT_FALSE(runStageScript(m.host, "\\\\server\\share\\stage", "x"));
}

TEST(WriteLink, ApostrophesAreDoubledInEveryLiteral) {
  // The ASCII apostrophe and the typographic single quotes U+2019, U+2018 and U+201B are doubled;
  // the double quotes U+201C and U+201D are left as they are.
  EXPECT_EQ(psQuote("it's 'x'"), "it''s ''x''");
  EXPECT_EQ(psQuote("O\u2019Brien \u2018a\u201b \u201cb\u201d"),
            "O\u2019\u2019Brien \u2018\u2018a\u201b\u201b \u201cb\u201d");
  ScriptedMachine m;
  ASSERT_TRUE(writeLink(m.host, "C:\\O'Neil\\Desktop\\Vesk.lnk", "C:\\O'Neil\\Vesk\\VeskApp.exe",
                        "C:\\O'Neil\\Vesk", "C:\\O'Neil\\Vesk\\vesk.ico", "Vesk's"));
  ASSERT_EQ(m.fake.processes.runs.size(), 1u);
  const Child& c = m.fake.processes.runs[0].child;
  EXPECT_EQ(c.program, "powershell.exe");
  // Each path and the description are single-quoted literals inside one -Command argument, with
  // every apostrophe doubled.
  EXPECT_EQ(c.args,
            (Lines{"-NoProfile", "-WindowStyle", "Hidden", "-Command",
                   "$w = New-Object -ComObject WScript.Shell; $s = "
                   "$w.CreateShortcut('C:\\O''Neil\\Desktop\\Vesk.lnk'); $s.TargetPath = "
                   "'C:\\O''Neil\\Vesk\\VeskApp.exe'; $s.WorkingDirectory = 'C:\\O''Neil\\Vesk'; "
                   "$s.Description = 'Vesk''s'; $s.IconLocation = "
                   "'C:\\O''Neil\\Vesk\\vesk.ico'; $s.Save()"}));
  EXPECT_TRUE(c.hidden);
  EXPECT_EQ(c.streams, Streams::kCollect);
}

// The link paths in the order they were written.
Lines LinkPaths(ScriptedMachine& m) {
  Lines out;
  for (const auto& r : m.fake.processes.runs) {
    const std::string& text = r.child.args.back();
    // 16 is the length of "CreateShortcut('". Each run's last argument must be a writeLink command
    // for this lookup to work.
    const auto from = text.find("CreateShortcut('") + 16;
    out.push_back(text.substr(from, text.find("')", from) - from));
  }
  return out;
}

TEST(CreateShortcut, DesktopStartMenuAndTheUninstallLinkByLanguage) {
  struct Case {
    std::string lang, name;
  };
  // "fr" has no name of its own and gets the Russian one, while the link's Description is always
  // 'Uninstall Vesk'.
  for (const Case& c : std::initializer_list<Case>{{"ru", "Удалить Vesk.lnk"},
                                                   {"en", "Uninstall Vesk.lnk"},
                                                   {"de", "Vesk deinstallieren.lnk"},
                                                   {"uk", "Видалити Vesk.lnk"},
                                                   {"fr", "Удалить Vesk.lnk"}}) {
    ScriptedMachine m;
    // The uninstall link is added only when VeskUninstall.exe exists in the folder.
    m.fake.files.files[std::string(kD) + "\\VeskUninstall.exe"] = "x";
    ASSERT_TRUE(createShortcut(m.host, kD, c.lang));
    EXPECT_EQ(LinkPaths(m),
              (Lines{"C:\\Users\\u\\Desktop\\Vesk.lnk", std::string(kStartMenu) + "\\Vesk.lnk",
                     std::string(kStartMenu) + "\\" + c.name}))
        << c.lang;
    EXPECT_TRUE(m.fake.files.IsDir(kStartMenu));
    EXPECT_NE(m.fake.processes.runs[2].child.args.back().find("$s.Description = 'Uninstall Vesk'"),
              std::string::npos);
  }
}

TEST(CreateShortcut, OneDriveDesktopAndNoUninstaller) {
  ScriptedMachine m;
  // With no plain Desktop folder, the OneDrive Desktop is used, and without an uninstaller only
  // two links are written.
  m.fake.files.dirs.erase("C:\\Users\\u\\Desktop");
  ASSERT_TRUE(m.fake.files.MkdirAll("C:\\Users\\u\\OneDrive\\Desktop"));
  ASSERT_TRUE(createShortcut(m.host, kD, "ru"));
  EXPECT_EQ(LinkPaths(m), (Lines{"C:\\Users\\u\\OneDrive\\Desktop\\Vesk.lnk",
                                 std::string(kStartMenu) + "\\Vesk.lnk"}));
}

TEST(WriteWindowsPrograms, OptionalIconAndUninstaller) {
  ScriptedMachine m;
  ASSERT_TRUE(m.fake.files.MkdirAll(kD));
  // Empty blobs for the Linux programs, the script, the icon and the uninstaller write nothing, so
  // only the two .exe files appear.
  ASSERT_TRUE(writeWindowsPrograms(m.host, kD, {"cli", "app", "", "", "", "", ""}));
  EXPECT_EQ(*m.fake.files.ReadDir(kD), (Lines{"VeskApp.exe", "vesk.exe"}));
}

TEST(PrependUserPath, FirstEntryTypeKeptDuplicatesAndEmptiesDropped) {
  struct Case {
    std::optional<RegString> before;
    RegString after;
  };
  const std::string d = "C:\\Users\\U\\AppData\\Local\\Vesk";
  for (const Case& c : std::initializer_list<Case>{
           {RegString{"C:\\Tools; ;c:\\users\\u\\appdata\\local\\vesk;%USERPROFILE%\\bin", kRegSz},
            {d + ";C:\\Tools;%USERPROFILE%\\bin", kRegSz}},
           {RegString{"%USERPROFILE%\\bin", kRegExpandSz},
            {d + ";%USERPROFILE%\\bin", kRegExpandSz}},
           {RegString{" ; ", kRegSz}, {d, kRegSz}},
           {std::nullopt, {d, kRegExpandSz}},
       }) {
    ScriptedMachine m;
    if (c.before) m.fake.registry.strings[{"Environment", "Path"}] = *c.before;
    ASSERT_TRUE(prependUserPath(m.host, d));
    const RegString got = m.fake.registry.strings.at({"Environment", "Path"});
    EXPECT_EQ(got.text, c.after.text);
    EXPECT_EQ(got.type, c.after.type) << got.text;
    EXPECT_EQ(m.fake.registry.broadcasts, 1);
  }
  ScriptedMachine m;
  // When the Path cannot be read, the call fails and no broadcast is sent.
  m.fake.registry.readError = Error("open registry key Environment: Access is denied.");
  EXPECT_FALSE(prependUserPath(m.host, d));
  EXPECT_EQ(m.fake.registry.broadcasts, 0);
}

TEST(RememberLanguage, KeepsTheOtherSettings) {
  ScriptedMachine m;
  const std::string path = std::string(kD) + "\\settings.json";
  ASSERT_TRUE(m.fake.files.MkdirAll(kD));
  m.fake.files.files[path] = R"({"theme":"light","tray":false,"traySet":true,"lang":"en"})";
  // Only lang is rewritten and the other keys stay, written back with a space after each colon.
  ASSERT_TRUE(rememberLanguage(m.host, "uk"));
  const std::string& text = m.fake.files.files.at(path);
  EXPECT_NE(text.find("\"lang\": \"uk\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"theme\": \"light\""), std::string::npos) << text;
  // An unknown language code is saved as "ru".
  ASSERT_TRUE(rememberLanguage(m.host, "xx"));
  EXPECT_NE(m.fake.files.files.at(path).find("\"lang\": \"ru\""), std::string::npos);
}

}  // namespace
}  // namespace vesk::desktop
