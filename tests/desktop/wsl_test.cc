/*
 * Tests the WSL helpers against a FakeHost that records every process run or started, registry
 * write, file written, log file opened and clock sleep. Each test sets `fake.processes.reply` to
 * pick an exit code and output per command line, calls a helper, then checks the recorded command
 * lines, environment, flags and stream modes. The StartDaemon tests follow its order: a status
 * check, then the group script written and run, then the log opened and the daemon started
 * detached. After that it polls status every 400 ms until the daemon answers, 25 s pass or a stop
 * is requested. WSLText decoding and WindowsToWSL path conversion are checked case by case.
 */
#include "desktop/wsl.h"

#include <gtest/gtest.h>

#include "desktop/download.h"
#include "fakes.h"
#include "util/wide.h"

namespace vesk::desktop {
namespace {

using testing::FakeHost;
using Args = std::vector<std::string>;

// Builds a successful result carrying the given output and exit code, so a fake reply decides what
// wsl.exe printed and how it ended.
Result<Exited> Exit(std::uint32_t code, std::string output = {}) {
  return Exited{std::move(output), code};
}

// Matches the daemon status probe: "-d Vesk -u root --exec" fills indexes 0 to 4, so the program
// sits at 5 and "status" at 6. Replies use this to fail only the probe while other commands
// succeed.
bool IsStatus(const Child& c) {
  return c.args.size() == 7 && c.args[5] == "/usr/local/bin/veskd" && c.args[6] == "status";
}

TEST(WSLEnv, ExactlyOneUtf8EntryAtTheEnd) {
  FakeHost fake;
  fake.env.environ = {"A=1",        "wsl_utf8=0",     "PATH=C:\\x",
                      "WSL_UTF8=2", "WSL_UTF8X=keep", "=C:=C:\\"};
  // WSLEnv drops both "wsl_utf8=0" (the match ignores case) and "WSL_UTF8=2". It keeps "WSL_UTF8X"
  // because that name is longer, keeps the drive entry "=C:=C:\\", and appends one "WSL_UTF8=1"
  // last.
  EXPECT_EQ(WSLEnv(fake.host),
            (Args{"A=1", "PATH=C:\\x", "WSL_UTF8X=keep", "=C:=C:\\", "WSL_UTF8=1"}));
}

// Text as the wsl.exe of Windows 10 prints it: UTF-16, little-endian.
std::string Utf16LE(std::string_view utf8) {
  // Each UTF-16 unit becomes its low byte and then its high byte, so 'D' (0x0044) turns into
  // "D\0". That yields the NUL bytes of the unmarked case.
  std::string out;
  for (const char16_t u : Utf16(utf8)) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

TEST(WSLText, DecodesUtf16AndLeavesUtf8Alone) {
  const std::string bom = "\xff\xfe";
  struct Case {
    std::string_view name;
    std::string raw, text;
  };
  // The "odd length" case leaves a stray byte after "a\0b\0" that must decode to U+FFFD. The
  // "plain UTF-8" case has no mark and no NUL, so even its invalid 0xFF byte must come back
  // unchanged.
  for (const Case& c : std::initializer_list<Case>{
           {"byte-order mark", bom + Utf16LE("Default Version: 2\r\n"), "Default Version: 2\r\n"},
           {"no mark, NUL bytes", Utf16LE("  NAME   STATE   VERSION\r\n* Vesk   Running   2\r\n"),
            "  NAME   STATE   VERSION\r\n* Vesk   Running   2\r\n"},
           {"Cyrillic and a surrogate pair", Utf16LE("Включите виртуализацию 😀"),
            "Включите виртуализацию 😀"},
           {"odd length", Utf16LE("ab") + "c", "ab\uFFFD"},
           {"mark alone", bom, ""},
           {"plain UTF-8 untouched", "Виртуализация\n\xff broken", "Виртуализация\n\xff broken"},
           {"empty", "", ""},
       }) {
    EXPECT_EQ(WSLText(c.raw), c.text) << c.name;
  }
}

TEST(WSLText, EveryRunDecodesItsOutput) {
  FakeHost fake;
  fake.processes.reply = [](const Child&) {
    return Exit(1, Utf16LE("There is no distribution.\r\n"));
  };
  // The run's output passes through WSLText, so the UTF-16 bytes arrive as UTF-8, and exit code 1
  // turns the status into an error.
  const WSLRun run = DistroExec(fake.host, {"true"});
  EXPECT_EQ(run.output, "There is no distribution.\r\n");
  EXPECT_FALSE(run.status);
}

TEST(WSLRunner, CommandLinesOfEveryOperation) {
  struct Case {
    std::string_view name;
    std::function<void(Host&)> call;
    Args args;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"DistroExec",
            [](Host& h) {
              (void)DistroExec(h, {"/bin/sh", "/mnt/c/x.sh"});
            },
            {"-d", "Vesk", "-u", "root", "--exec", "/bin/sh", "/mnt/c/x.sh"}},
           {"Linux with folder",
            [](Host& h) { (void)Linux(h, "C:\\My proj", {"up"}); },
            {"--cd", "C:\\My proj", "-d", "Vesk", "-u", "root", "--exec", "/usr/local/bin/vesk",
             "up"}},
           {"Linux without folder",
            [](Host& h) {
              (void)Linux(h, "", {"image", "list"});
            },
            {"-d", "Vesk", "-u", "root", "--exec", "/usr/local/bin/vesk", "image", "list"}},
           {"DistroReady",
            [](Host& h) { (void)DistroReady(h); },
            {"-d", "Vesk", "-u", "root", "--exec", "true"}},
           {"runWSL", [](Host& h) { (void)runWSL(h, {"--status"}); }, {"--status"}},
       }) {
    // A fresh fake per case keeps the counts of runs and registry writes limited to one operation.
    FakeHost fake;
    // The inherited WSL_UTF8=0 must be replaced, as the expected child environment below shows.
    fake.env.environ = {"X=1", "WSL_UTF8=0"};
    c.call(fake.host);
    ASSERT_EQ(fake.processes.runs.size(), 1u) << c.name;
    const Child& child = fake.processes.runs[0].child;
    EXPECT_EQ(child.program, "wsl.exe") << c.name;
    EXPECT_EQ(child.args, c.args) << c.name;
    EXPECT_EQ(child.env, (Args{"X=1", "WSL_UTF8=1"})) << c.name;
    EXPECT_EQ(child.flags, kCreateNoWindow) << c.name;
    EXPECT_TRUE(child.hidden) << c.name;
    EXPECT_EQ(child.streams, Streams::kCollect) << c.name;
    // The welcome flag is written before every run.
    ASSERT_EQ(fake.registry.writes.size(), 1u) << c.name;
    EXPECT_EQ(fake.registry.writes[0].key, "Software\\Microsoft\\Windows\\CurrentVersion\\Lxss");
    EXPECT_EQ(fake.registry.writes[0].name, "OOBEComplete");
    EXPECT_EQ(fake.registry.writes[0].value, 1u);
  }
}

TEST(WSLRunner, ResultsKeepOutputAndTellFailures) {
  FakeHost fake;
  fake.processes.reply = [](const Child&) { return Exit(3, "line 1\r\nline 2\n"); };
  WSLRun run = runWSL(fake.host, {"-l"});
  EXPECT_EQ(run.output, "line 1\r\nline 2\n");
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().message(), "exit status 3");
  // DistroReady runs "true" inside the distro, so a failing run makes it false.
  EXPECT_FALSE(DistroReady(fake.host));

  fake.processes.reply = [](const Child&) -> Result<Exited> {
    return Fail(Error("exec: \"wsl.exe\": executable file not found in %PATH%"));
  };
  run = runWSL(fake.host, {"-l"});
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().message(), "exec: \"wsl.exe\": executable file not found in %PATH%");
  EXPECT_FALSE(DistroReady(fake.host));
  EXPECT_FALSE(DaemonRunning(fake.host));

  // A failing registry write does not stop the run.
  fake.registry.error = Error("access denied");
  // Even with the registry write failing, the result depends only on the exit code of the run.
  fake.processes.reply = [](const Child&) { return Exit(0, "ok"); };
  EXPECT_TRUE(DistroReady(fake.host));
}

TEST(WSLRunner, DaemonStatusDiscardsOutputAndSkipsTheWelcomeFlag) {
  FakeHost fake;
  fake.processes.reply = [](const Child&) { return Exit(0); };
  EXPECT_TRUE(DaemonRunning(fake.host));
  const Child& child = fake.processes.runs.at(0).child;
  EXPECT_EQ(child.args,
            (Args{"-d", "Vesk", "-u", "root", "--exec", "/usr/local/bin/veskd", "status"}));
  // The status probe uses Streams::kDiscard instead of kCollect, and it writes no welcome flag.
  EXPECT_EQ(child.streams, Streams::kDiscard);
  EXPECT_EQ(child.flags, kCreateNoWindow);
  EXPECT_TRUE(fake.registry.writes.empty());
  fake.processes.reply = [](const Child&) { return Exit(1); };
  EXPECT_FALSE(DaemonRunning(fake.host));
}

TEST(StartDaemon, AlreadyRunningStartsNothingAndLeavesTheLogAlone) {
  FakeHost fake;
  // With the fake's default reply the first status check succeeds, so nothing is opened or started
  // and only that one run is recorded.
  ASSERT_TRUE(StartDaemon(fake.host));
  EXPECT_TRUE(fake.processes.starts.empty());
  EXPECT_TRUE(fake.processes.opened.empty());
  EXPECT_EQ(fake.processes.runs.size(), 1u);
}

TEST(StartDaemon, StartsDetachedWithTheLogAndPollsUntilItAnswers) {
  FakeHost fake;
  int statusRuns = 0;
  fake.processes.reply = [&](const Child& c) {
    // Status calls 1 to 3 fail and call 4 succeeds.
    if (IsStatus(c)) return Exit(++statusRuns >= 4 ? 0 : 1);
    return Exit(0);
  };
  ASSERT_TRUE(StartDaemon(fake.host));

  const std::string log = "C:\\Users\\u\\AppData\\Local\\Vesk\\veskd.log";
  EXPECT_EQ(fake.processes.opened, (Args{log}));
  ASSERT_EQ(fake.processes.starts.size(), 1u);
  const auto& started = fake.processes.starts[0];
  EXPECT_EQ(started.child.args,
            (Args{"-d", "Vesk", "-u", "root", "--exec", "/usr/local/bin/veskd", "up"}));
  EXPECT_EQ(started.child.flags, 0x08000200u);
  EXPECT_TRUE(started.child.hidden);
  EXPECT_EQ(started.child.streams, Streams::kFile);
  EXPECT_EQ(started.file, log);
  EXPECT_EQ(started.child.env->back(), "WSL_UTF8=1");

  // The group script ran before the start.
  const std::string script = "C:\\Users\\u\\AppData\\Local\\Temp\\vesk-group.sh";
  // Fixes both the script path under Temp and its exact text.
  EXPECT_EQ(fake.files.files.at(script), "#!/bin/sh\naddgroup -S vesk 2>/dev/null || true\n");
  EXPECT_EQ(fake.files.files.at(script).size(), 47u);
  // Run 1 is the script, right after the initial status check, and its Windows path is given to sh
  // in /mnt/c form.
  EXPECT_EQ(fake.processes.runs.at(1).child.args,
            (Args{"-d", "Vesk", "-u", "root", "--exec", "/bin/sh",
                  "/mnt/c/Users/u/AppData/Local/Temp/vesk-group.sh"}));
  // First check, then polls every 400 ms until the fourth status answers.
  EXPECT_EQ(statusRuns, 4);
  // The four status runs are the check before the start, one poll right after it, and two more
  // polls each after a 400 ms sleep, which makes two sleeps.
  EXPECT_EQ(fake.clock.sleeps,
            (std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(400))));
}

TEST(StartDaemon, GivesUpAfter25SecondsPointingAtTheLog) {
  FakeHost fake;
  fake.processes.reply = [](const Child& c) { return Exit(IsStatus(c) ? 1 : 0); };
  const auto start = fake.clock.now;
  const Status s = StartDaemon(fake.host);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "демон не открыл сокет. Журнал: C:\\Users\\u\\AppData\\Local\\Vesk\\veskd.log");
  // At least 25 s on the fake clock must pass before giving up.
  EXPECT_GE(fake.clock.now - start, std::chrono::seconds(25));
  // The upper bound, 25 s plus one 400 ms step, means the loop stops at the first poll past the
  // limit.
  EXPECT_LT(fake.clock.now - start, std::chrono::milliseconds(25400));
}

// The app closing while the daemon comes up: the wait ends at the next poll, not after 25 s.
TEST(StartDaemon, AStopRequestEndsTheWait) {
  FakeHost fake;
  fake.processes.reply = [](const Child& c) { return Exit(IsStatus(c) ? 1 : 0); };
  std::stop_source stop;
  // The stop arrives during the first sleep, so the next poll sees it and returns ErrCanceled
  // after exactly one sleep.
  fake.clock.onSleep = [&] { stop.request_stop(); };
  const Status s = StartDaemon(fake.host, stop.get_token());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrCanceled));
  EXPECT_EQ(fake.processes.starts.size(), 1u) << "the daemon was started before the stop";
  EXPECT_EQ(fake.clock.sleeps.size(), 1u);
}

TEST(StartDaemon, ReportsLogAndStartFailures) {
  FakeHost fake;
  fake.processes.reply = [](const Child& c) { return Exit(IsStatus(c) ? 1 : 0); };
  const Error denied("open C:\\x\\veskd.log: Access is denied.");
  fake.processes.openError = denied;
  // A failure to open the log is returned as it stands, and nothing is started.
  Status s = StartDaemon(fake.host);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(denied));
  EXPECT_EQ(s.error().message(), denied.message());
  EXPECT_TRUE(fake.processes.starts.empty());

  fake.processes.openError.reset();
  const Error missing("exec: \"wsl.exe\": executable file not found in %PATH%");
  fake.processes.startError = missing;
  // A start failure is wrapped with a prefix but still matches the original error. No polling
  // happens, so no sleeps are recorded.
  s = StartDaemon(fake.host);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(missing));
  EXPECT_EQ(s.error().message(), "не удалось запустить veskd: " + missing.message());
  EXPECT_TRUE(fake.clock.sleeps.empty());
}

TEST(StopDaemon, StopsOnlyARunningDaemonAndReportsTheTrimmedOutput) {
  FakeHost fake;
  fake.processes.reply = [](const Child& c) { return Exit(IsStatus(c) ? 1 : 0); };
  // The status probe fails, so the daemon counts as stopped and only that probe runs.
  ASSERT_TRUE(StopDaemon(fake.host));
  EXPECT_EQ(fake.processes.runs.size(), 1u);

  fake.processes.reply = [](const Child& c) {
    return IsStatus(c) ? Exit(0) : Exit(1, "\n  Error: no pid file \r\n");
  };
  const Status s = StopDaemon(fake.host);
  ASSERT_FALSE(s);
  // The "down" output has its surrounding blanks and line breaks trimmed before it is appended to
  // the message.
  EXPECT_EQ(s.error().message(), "не удалось остановить демон: Error: no pid file");
  EXPECT_EQ(fake.processes.runs.back().child.args,
            (Args{"-d", "Vesk", "-u", "root", "--exec", "/usr/local/bin/veskd", "down"}));
}

TEST(WindowsToWSL, DrivePathsOnly) {
  struct Case {
    std::string_view in, out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"C:\\Users\\user\\AppData\\Local\\Temp\\vesk-group.sh",
            "/mnt/c/Users/user/AppData/Local/Temp/vesk-group.sh"},
           {"D:/", "/mnt/d"},
           {"C:", "/mnt/c"},
           {"C:\\", "/mnt/c"},
           {"z:\\A B\\\\", "/mnt/z/A B"},
           {"C:/Mixed\\Sep/Case", "/mnt/c/Mixed/Sep/Case"},
       }) {
    // "<error>" makes a failed conversion show up in the comparison. The cases show that the drive
    // letter is lowercased, both separators become '/', and trailing or doubled separators are
    // dropped.
    EXPECT_EQ(WindowsToWSL(c.in).value_or("<error>"), c.out) << c.in;
  }
  EXPECT_EQ(WindowsToWSL("").error().message(), "empty path");
  // UNC paths in either slash style, relative paths, a digit as the drive and a bare letter are
  // all rejected with a message that quotes the input.
  for (std::string_view bad : {"\\\\server\\share", "relative\\path", "1:\\x", "C", "//srv/x"}) {
    const auto r = WindowsToWSL(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(),
              fmt::format("нужен путь с диском, например C:\\Vesk, а не {}", bad));
  }
}

}  // namespace
}  // namespace vesk::desktop
