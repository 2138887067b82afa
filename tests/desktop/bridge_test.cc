/*
 * Tests bridge::Main, which forwards a vesk command line into WSL through wsl.exe. FakeHost
 * records every process started and lets each test script the exit statuses. Main first runs two
 * checks in the Vesk distribution: that `true` runs, and that veskd status succeeds. If either
 * fails it exits 1 with its own message; otherwise it runs the forwarded command with inherited
 * streams and returns its status unchanged. The tests also cover the interactive exec case, the
 * distribution override, --app, and the rule that remote errors print nothing.
 */
#include "desktop/bridge.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace vesk::bridge {
namespace {

using desktop::Child;
using desktop::Exited;
using desktop::testing::FakeHost;
using Args = std::vector<std::string>;

constexpr std::string_view kNotInstalled =
    "Vesk ещё не установлен. Откройте программу установки VeskSetup.\n";
constexpr std::string_view kNoDaemon =
    "Демон Vesk не запущен. Запустите приложение Vesk: ярлык «Vesk» на рабочем столе.\n";

// The scripted outcome of the two checks and of the forwarded command.
struct Machine {
  bool ready = true;
  bool daemon = true;
  std::uint32_t client = 0;  // exit status of the forwarded command
};

class BridgeTest : public ::testing::Test {
 protected:
  void Set(Machine m) {
    // Tells the calls apart by their arguments: 6 ending in "true" is the install check, 7 ending
    // in "status" is the daemon check, and anything else is the forwarded command.
    fake.processes.reply = [m](const Child& c) -> Result<Exited> {
      if (c.args.size() == 6 && c.args[5] == "true") return Exited{"", m.ready ? 0u : 1u};
      if (c.args.size() == 7 && c.args[6] == "status") return Exited{"", m.daemon ? 0u : 1u};
      return Exited{"", m.client};
    };
  }
  std::uint32_t Run(const Args& args) {
    err.clear();
    // Everything Main writes through the callback is collected in err, which is cleared before
    // each run.
    return Main(fake.host, args, [this](std::string_view s) { err += s; });
  }

  FakeHost fake;
  std::string err;
};

TEST_F(BridgeTest, NoArgumentsPrintsUsage) {
  // With no arguments Main prints usage and exits 1 without starting any process.
  EXPECT_EQ(Run({}), 1u);
  EXPECT_EQ(err,
            "Использование: vesk <up|down|ps|logs|exec|volume|image>\n"
            "Демон запускает приложение Vesk: ярлык на рабочем столе или команда vesk --app.\n");
  EXPECT_TRUE(fake.processes.runs.empty());
}

TEST_F(BridgeTest, ForwardsArgumentsUnchanged) {
  for (const Args& args : {Args{"up"}, Args{"down", "-hash", "1700000000-42"}, Args{"ps", "--app"},
                           Args{"exec", "web", "sh", "-c", "echo \"a b\""}}) {
    Set({});
    fake.processes.runs.clear();
    EXPECT_EQ(Run(args), 0u);
    EXPECT_EQ(err, "");
    ASSERT_EQ(fake.processes.runs.size(), 3u);
    // The checks first, then the forwarded command.
    EXPECT_EQ(fake.processes.runs[0].child.args,
              (Args{"-d", "Vesk", "-u", "root", "--exec", "true"}));
    EXPECT_EQ(fake.processes.runs[1].child.args,
              (Args{"-d", "Vesk", "-u", "root", "--exec", "/usr/local/bin/veskd", "status"}));
    const Child& c = fake.processes.runs[2].child;
    // The forwarded command adds --cd and the distribution options, then appends the user's
    // arguments untouched, including ones with spaces and quotes.
    Args want = {"--cd", "C:\\proj", "-d", "Vesk", "-u", "root", "--exec", "/usr/local/bin/vesk"};
    want.insert(want.end(), args.begin(), args.end());
    EXPECT_EQ(c.program, "wsl.exe");
    EXPECT_EQ(c.args, want);
    EXPECT_EQ(c.streams, desktop::Streams::kInherit);
    EXPECT_EQ(c.flags, desktop::kCreateNoWindow);
    EXPECT_EQ(c.env->back(), "WSL_UTF8=1");
  }
}

TEST_F(BridgeTest, AnInteractiveExecSharesTheConsole) {
  // Only an exec with -it, --it or -it=true before the command drops kCreateNoWindow. The flag
  // stays when -it comes after the command, is taken as the value of -name, is -it=false, or
  // belongs to another subcommand.
  const std::pair<Args, std::uint32_t> cases[] = {
      {{"exec", "-it", "-name", "web", "--", "sh"}, 0u},
      {{"exec", "-name", "web", "--it", "sh"}, 0u},
      {{"exec", "--hash=abc", "-it=true", "sh"}, 0u},
      {{"exec", "-name", "web", "sh", "-it"}, desktop::kCreateNoWindow},
      {{"exec", "-name", "-it", "sh"}, desktop::kCreateNoWindow},
      {{"exec", "-it=false", "-name", "web", "sh"}, desktop::kCreateNoWindow},
      {{"logs", "-it"}, desktop::kCreateNoWindow},
  };
  for (const auto& [args, flags] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Set({});
    fake.processes.runs.clear();
    EXPECT_EQ(Run(args), 0u);
    ASSERT_EQ(fake.processes.runs.size(), 3u);
    const Child& c = fake.processes.runs[2].child;
    EXPECT_EQ(c.flags, flags);
    EXPECT_EQ(c.streams, desktop::Streams::kInherit);
    EXPECT_EQ(c.args.back(), args.back());
  }
}

TEST_F(BridgeTest, ClientStatusPassesThroughSilently) {
  // Any status, including values above the int range, is returned as is, and nothing is printed.
  for (std::uint32_t status : {1u, 3u, 0xC000013Au}) {
    Set({.ready = true, .daemon = true, .client = status});
    EXPECT_EQ(Run({"logs"}), status);
    EXPECT_EQ(err, "");
  }
}

TEST_F(BridgeTest, ChecksAlwaysUseVeskButTheCommandRunsInTheNamedDistribution) {
  Set({});
  // The distribution name, spaces included, changes only the forwarded command. The two checks
  // keep "Vesk", and an empty setting falls back to "Vesk".
  fake.env.Setenv("VESK_WSL_DISTRO", "My Distro");
  EXPECT_EQ(Run({"ps"}), 0u);
  EXPECT_EQ(fake.processes.runs[0].child.args[1], "Vesk");
  EXPECT_EQ(fake.processes.runs[1].child.args[1], "Vesk");
  EXPECT_EQ(fake.processes.runs[2].child.args[3], "My Distro");
  fake.env.Setenv("VESK_WSL_DISTRO", "");
  EXPECT_EQ(distroName(fake.host), "Vesk");
}

TEST_F(BridgeTest, OwnFailuresExitWithOne) {
  struct Case {
    std::string_view name;
    Machine machine;
    std::string_view err;
    std::size_t runs;
  };
  // The run counts show where Main stops: after the first check when not installed, and after the
  // second when the daemon is down.
  for (const Case& c : std::initializer_list<Case>{
           {"not installed", {.ready = false, .daemon = true, .client = 0}, kNotInstalled, 1},
           {"daemon down", {.ready = true, .daemon = false, .client = 0}, kNoDaemon, 2},
       }) {
    Set(c.machine);
    fake.processes.runs.clear();
    EXPECT_EQ(Run({"up"}), 1u) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(fake.processes.runs.size(), c.runs) << c.name;
  }

  // wsl.exe vanishes between the checks and the command.
  int calls = 0;
  // The first two calls succeed and the third fails, so the failure text is printed with a newline
  // and Main exits 1.
  fake.processes.reply = [&](const Child&) -> Result<Exited> {
    if (++calls <= 2) return Exited{};
    return Fail(Error("exec: \"wsl.exe\": executable file not found in %PATH%"));
  };
  EXPECT_EQ(Run({"up"}), 1u);
  EXPECT_EQ(err, "exec: \"wsl.exe\": executable file not found in %PATH%\n");
}

TEST_F(BridgeTest, AppSwitchStartsTheAppBesideTheBridge) {
  // --app starts this program and ignores extra arguments. When it is missing Main exits 1 naming
  // the path and starts nothing.
  const std::string app = "C:\\Program Files\\Vesk\\VeskApp.exe";
  EXPECT_EQ(Run({"--app", "extra"}), 1u);
  EXPECT_EQ(err, "приложение не найдено: " + app + "\n");
  EXPECT_TRUE(fake.processes.starts.empty());

  fake.files.files[app] = "MZ";
  // Once the file exists the app is started rather than run and waited on, with no arguments and
  // no checks.
  EXPECT_EQ(Run({"--app", "extra"}), 0u);
  EXPECT_EQ(err, "");
  ASSERT_EQ(fake.processes.starts.size(), 1u);
  const Child& c = fake.processes.starts[0].child;
  EXPECT_EQ(c.program, app);
  EXPECT_TRUE(c.args.empty());
  EXPECT_EQ(c.flags, 0x08000008u);
  EXPECT_TRUE(fake.processes.runs.empty());

  fake.processes.startError =
      Error("fork/exec C:\\Program Files\\Vesk\\VeskApp.exe: Access is denied.");
  // A failure to start is printed verbatim with exit 1.
  EXPECT_EQ(Run({"--app"}), 1u);
  EXPECT_EQ(err, "fork/exec C:\\Program Files\\Vesk\\VeskApp.exe: Access is denied.\n");
}

TEST_F(BridgeTest, RemoteErrorsAreNeverPrinted) {
  fake.processes.reply = [](const Child&) -> Result<Exited> { return Fail(errRemote); };
  fake.env.environ.clear();
  // The checks fail first here; a remote error reaching Main prints nothing.
  EXPECT_EQ(Main(fake.host, {"up"}, [](std::string_view) {}), 1u);
  fake.processes.reply = [](const Child& c) -> Result<Exited> {
    if (c.args[0] == "--cd") return Fail(Wrap(errRemote, "vesk"));
    return Exited{};
  };
  EXPECT_EQ(Run({"up"}), 1u);
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace vesk::bridge
