// VeskApp's logic with its seams faked: snapshot rows and JSON, the load figures, the user
// actions and their callbacks, settings, the account, the uninstaller and the start-up sequence.
#include "app/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "app/main.h"
#include "app/messages.h"
#include "app/tray.h"
#include "desktop/fakes.h"
#include "fakes.h"

namespace vesk::app {
namespace {

using nlohmann::json;
using testing::FakeAccount;
using testing::FakeDistro;
using testing::FakeMachine;
using testing::FakeView;
using testing::FakeWindow;

// One gibibyte, 2^30 bytes, used to build memory and image sizes.
constexpr std::uint64_t kGiB = 1ull << 30;

// Settings as a saved file would hold them; leaving email and token empty means signed out.
desktop::Settings Stored(std::string theme, bool tray, std::string lang, std::string email = "",
                         std::string token = "") {
  desktop::Settings s;
  s.Theme = std::move(theme);
  s.Tray = tray;
  s.Lang = std::move(lang);
  s.Email = std::move(email);
  s.Token = std::move(token);
  return s;
}

// The snapshot text is compared whole, so its key order is fixed. A default Snap writes its empty
// lists as [] and has the dark theme and Russian as defaults.
TEST(SnapshotTest, JSONKeepsItsKeyOrderAndArraysAreNeverNull) {
  EXPECT_EQ(SnapJSON(Snap{}),
            R"({"containers":[],"images":[],"volumes":[],"networks":[],"theme":"dark","lang":"ru",)"
            R"("tray":false,"daemon":false,"error":"","cpu":"","ram":"","email":"",)"
            R"("signedIn":false})");
}

TEST(SnapshotTest, RowsComeFromTheInventoryInItsOrder) {
  desktop::Inventory inv;
  inv.Containers = {
      {"c1", "web", "busybox", "vesk0", {"8080:80", "9090:90"}, "10.20.1.2", 42, "", false, "", 0},
      {"c2", "", "alpine", "", {}, "", 0, "", false, "", 0}};
  inv.Images = {{"busybox", static_cast<std::int64_t>(kGiB + kGiB / 2)}, {"tiny.tmp", 5120}};
  inv.Volumes = {{"data", "/var/lib/vesk/volumes/data", {"c1", "c2"}}, {"", "/anon", {}}};
  inv.Networks = {{"vesk0", "10.20.1.0/24", "10.20.1.1", 2}};
  // Rows are built both with and without a daemon answer; only the running flag may differ between
  // the two.
  for (const bool daemon : {true, false}) {
    Snap s;
    FillRows(s, inv, daemon);
    ASSERT_EQ(s.containers.size(), 2u);
    EXPECT_EQ(s.containers[0].ports, "8080:80, 9090:90");
    EXPECT_EQ(s.containers[0].running, daemon) << "a process counts only when the daemon answered";
    EXPECT_FALSE(s.containers[1].running);
    // 1.5 GiB shows as "1.5 ГБ", while 5120 bytes, well under a megabyte, shows as "0 МБ".
    EXPECT_EQ(s.images[0].size, "1.5 ГБ");
    EXPECT_EQ(s.images[1].size, "0 МБ");
    EXPECT_EQ(s.volumes[0].used, "c1, c2");
    EXPECT_EQ(s.volumes[1].path, "/anon");
    EXPECT_EQ(s.networks[0].count, 2);
  }
}

// The card's links: TCP ports a browser here reaches through localhost, each once per port text.
TEST(SnapshotTest, LinksAreTheLocalhostTCPPorts) {
  const std::pair<std::string, std::optional<int>> cases[] = {
      {"8080:80", 8080},
      {"127.0.0.1:8081:3000", 8081},
      {"0.0.0.0:8082:80", 8082},
      {"8083:80/tcp", 8083},
      {"5353:53/udp", {}},
      {"192.168.1.5:8084:80", {}},
      {"127.0.0.1:5354:53/udp", {}},
      {"x:80", {}},
      {"70000:80", {}},
      {"80", {}},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(LocalhostPort(text), want) << text;
  desktop::Inventory inv;
  inv.Containers = {{"c1",
                     "web",
                     "busybox",
                     "vesk0",
                     {"8080:80", "5353:53/udp", "127.0.0.1:9090:90"},
                     "",
                     4,
                     "",
                     false,
                     "",
                     0}};
  Snap s;
  FillRows(s, inv, true);
  // The udp mapping is dropped and the rest keep their order in the port list, so the links are
  // 8080 then 9090.
  EXPECT_EQ(s.containers[0].links, (std::vector<int>{8080, 9090}));
  // Matching a fixed run of keys checks the order in which the JSON writes a card's tail.
  EXPECT_NE(SnapJSON(s).find(R"("running":true,"links":[8080,9090],"ended":false,"end":"",)"
                             R"("endArg":"","health":""})"),
            std::string::npos)
      << SnapJSON(s);
}

// Ended containers become cards that never run, with how they ended in the page's terms; the
// health state shows only for running ones.
TEST(SnapshotTest, EndedCardsSayHowTheyEndedAndRunningOnesTheirHealth) {
  // How texts map to an end kind and argument: "exit status N" gives exit and N, and "signal: X"
  // gives signal and X. A stop gives stopped without the code, any other text is failed with the
  // whole text, and an empty text gives nothing.
  const struct {
    std::string how, end, arg;
  } ends[] = {
      {"exit status 3", "exit", "3"},
      {"exit status 0", "exit", "0"},
      {"signal: killed", "signal", "killed"},
      {"stopped (exit status 143)", "stopped", ""},
      {"process died immediately: exit status 127", "failed",
       "process died immediately: exit status 127"},
      {"network setup: no address", "failed", "network setup: no address"},
      {"", "", ""},
  };
  for (const auto& c : ends) {
    desktop::Inventory inv;
    desktop::ContainerInfo ended;
    ended.ID = "e1";
    ended.Ended = true;
    ended.How = c.how;
    ended.Health = "unhealthy";  // a state file left from before its end says nothing now
    desktop::ContainerInfo live;
    live.ID = "r1";
    live.Pid = 9;
    live.Health = "unhealthy";
    // The live card is listed first; the expected indexes show the inventory's order is kept.
    inv.Containers = {live, ended};
    Snap s;
    FillRows(s, inv, true);
    ASSERT_EQ(s.containers.size(), 2u);
    EXPECT_TRUE(s.containers[0].running);
    EXPECT_EQ(s.containers[0].health, "unhealthy");
    EXPECT_FALSE(s.containers[1].running) << c.how;
    EXPECT_TRUE(s.containers[1].ended);
    EXPECT_EQ(s.containers[1].end, c.end) << c.how;
    EXPECT_EQ(s.containers[1].endArg, c.arg) << c.how;
    EXPECT_EQ(s.containers[1].health, "");
  }
}

// A running card's CPU share comes from two readings of the container's counter; memory from one.
TEST(SnapshotTest, RunningCardsShowTheirContainersUse) {
  using std::chrono::seconds;
  desktop::Inventory inv;
  const auto card = [](const char* id, const char* name, int pid) {
    desktop::ContainerInfo c;
    c.ID = id;
    c.Name = name;
    c.Image = "busybox";
    c.Network = "vesk0";
    c.Pid = pid;
    return c;
  };
  // c1 and c3 have process numbers and c2 has 0; only c1 gets both a CPU counter and a memory
  // figure.
  inv.Containers = {card("c1", "web", 4), card("c2", "db", 0), card("c3", "idle", 5)};
  const auto t0 = std::chrono::steady_clock::time_point{} + seconds(100);
  UsageSampler sampler;
  // Gives all three containers the same CPU counter, 48 MiB of memory to c1, 1 MiB to c2 and
  // nothing to c3, then samples at the given time. The sampler keeps each container's last reading
  // between calls.
  const auto at = [&](std::int64_t cpu_ns, std::chrono::steady_clock::time_point when) {
    inv.Usage = {{"c1", {cpu_ns, 48 << 20}}, {"c2", {cpu_ns, 1 << 20}}, {"c3", {{}, {}}}};
    Snap s;
    FillRows(s, inv, true);
    sampler.Apply(s, inv, when);
    return s;
  };
  Snap first = at(1'000'000'000, t0);
  EXPECT_EQ(first.containers[0].cpu, "") << "one reading gives no share";
  // 48 << 20 bytes is 48 MiB, shown as "48 МБ" from a single reading.
  EXPECT_EQ(first.containers[0].mem, "48 МБ");
  // 1.5 s of CPU over 3 s: half a core.
  Snap second = at(2'500'000'000, t0 + seconds(3));
  EXPECT_EQ(second.containers[0].cpu, "50%");
  // c2 has a usage entry but process number 0, so neither figure is shown.
  EXPECT_EQ(second.containers[1].cpu, "") << "an ended container shows nothing";
  EXPECT_EQ(second.containers[1].mem, "");
  // c3 has a process but an empty usage entry, so it gets no share.
  EXPECT_EQ(second.containers[2].cpu, "");
  EXPECT_NE(SnapJSON(second).find(R"("network":"vesk0","cpu":"50%","mem":"48 МБ","running":true)"),
            std::string::npos)
      << SnapJSON(second);
  // A counter that went back (a new container of the same ID) starts afresh.
  EXPECT_EQ(at(100, t0 + seconds(6)).containers[0].cpu, "");
}

// Used memory is the total less the second figure, in binary gigabytes with one decimal. 16 − 4
// gives "12.0 / 16.0 GB", and 7.75 GiB rounds to "7.8". A zero total or no reading gives an empty
// text.
TEST(HostSampleTest, MemoryText) {
  EXPECT_EQ(RamText(Memory{16 * kGiB, 4 * kGiB}), "12.0 / 16.0 GB");
  EXPECT_EQ(RamText(Memory{8 * kGiB - kGiB / 4, 0}), "7.8 / 7.8 GB");
  EXPECT_EQ(RamText(Memory{0, 0}), "");
  EXPECT_EQ(RamText(std::nullopt), "");
}

// The figures fit a total of the second and third fields, with the first as idle time. From
// {100,300,100} to {400,600,200}, the total rises 400 and idle 300, so 100 of 400 is busy.
TEST(HostSampleTest, ProcessorLoadNeedsTwoSamples) {
  CpuSampler s;
  EXPECT_EQ(s.Next(Times{100, 300, 100}), "") << "the first sample gives no figure";
  // 400 more units, of which 300 idle: a quarter busy.
  EXPECT_EQ(s.Next(Times{400, 600, 200}), "25%");
  EXPECT_EQ(s.Next(std::nullopt), "") << "a failed reading keeps the previous sample";
  // After the failed reading, {400,600,200} is still the base: the total rises 200 and idle not at
  // all, so 100%.
  EXPECT_EQ(s.Next(Times{400, 700, 300}), "100%");
  EXPECT_EQ(s.Next(Times{400, 700, 300}), "") << "no time passed";
  // The total rises 3 and idle 2, so 1 of 3 is busy: 33.3% is shown as 33%.
  EXPECT_EQ(s.Next(Times{402, 702, 301}), "33%") << "truncated, not rounded";
}

// The first callback stands for the notify-icon call and fails while failures is above zero. The
// second collects the failure texts the tray reports.
TEST(TrayTest, RecordAddModifyRetryAndRemove) {
  std::vector<std::pair<std::uint32_t, NotifyIcon>> calls;
  int failures = 0;
  std::vector<std::string> notes;
  Tray tray(
      [&](std::uint32_t cmd, NotifyIcon& n) -> Status {
        calls.emplace_back(cmd, n);
        if (failures > 0) {
          --failures;
          return Fail(Error("Shell_NotifyIconW: access denied"));
        }
        return {};
      },
      [&](const std::string& text) { notes.push_back(text); });

  tray.Remove(7, 9);
  EXPECT_TRUE(calls.empty()) << "nothing to remove before an add";
  tray.Add(0, 9);
  EXPECT_TRUE(calls.empty()) << "no window, no icon";

  tray.Add(7, 9);
  ASSERT_EQ(calls.size(), 1u);
  const NotifyIcon& n = calls[0].second;
  EXPECT_EQ(calls[0].first, kNimAdd);
  EXPECT_EQ(n.size, 976u);
  EXPECT_EQ(n.wnd, 7u);
  EXPECT_EQ(n.id, 1u);
  EXPECT_EQ(n.flags, 7u);
  EXPECT_EQ(n.callback, 0x8001u);
  EXPECT_EQ(n.icon, 9u);
  EXPECT_EQ(std::u16string(n.tip), u"Vesk");
  EXPECT_EQ(n.state | n.stateMask | n.version | n.infoFlags | n.guid.data1, 0u);
  EXPECT_TRUE(tray.added());

  // Turning the option on again modifies the icon; a refused record is retried short.
  calls.clear();
  failures = 1;
  tray.Add(7, 9);
  // A second Add on an added icon modifies it. When that fails, the same command is sent again
  // with the shorter 952 size, and its success leaves no note.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, kNimModify);
  EXPECT_EQ(calls[0].second.size, 976u);
  EXPECT_EQ(calls[1].first, kNimModify);
  EXPECT_EQ(calls[1].second.size, 952u);
  EXPECT_TRUE(notes.empty());

  calls.clear();
  tray.Remove(7, 9);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, kNimDelete);
  EXPECT_FALSE(tray.added());

  // Both records refused: the failure is noted and the icon counts as absent.
  calls.clear();
  failures = 2;
  tray.Add(7, 9);
  // With two failures queued, the add and its shorter retry both fail: two calls and one note.
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(notes, std::vector<std::string>{"Shell_NotifyIconW: access denied"});
  EXPECT_FALSE(tray.added());
}

constexpr std::uint32_t kTaskbarCreated = 0xC0DE;  // a number RegisterWindowMessageW might give

// Decide gets whether the message is for the app's window, the message, its lparam, whether the
// tray option is on, whether quitting has begun, and the registered taskbar message number.
TEST(TrayTest, WindowProcedureDecisions) {
  struct Case {
    bool app;
    std::uint32_t msg;
    std::uint64_t lparam;
    bool trayOn, quitting;
    Proc want;
  };
  const Case cases[] = {
      {true, kWmClose, 0, true, false, Proc::kHide},
      {true, kWmClose, 0, false, false, Proc::kPass},  // the option off: close ends the app
      {true, kWmClose, 0, true, true, Proc::kPass},    // after quit the close goes through
      {false, kWmClose, 0, true, false, Proc::kPass},
      {true, kTrayMessage, 514, false, false, Proc::kShow},
      {true, kTrayMessage, 515, true, false, Proc::kShow},
      {true, kTrayMessage, 517, true, false, Proc::kMenu},
      {true, kTrayMessage, 512, true, false, Proc::kSwallow},  // mouse move over the icon
      {false, kTrayMessage, 514, true, false, Proc::kPass},
      {true, 0x0112, 0xF020, true, false, Proc::kPass},  // minimizing is not intercepted
      // Explorer made the taskbar again: the icon comes back while the option is on.
      {true, kTaskbarCreated, 0, true, false, Proc::kRetray},
      {true, kTaskbarCreated, 0, false, false, Proc::kPass},
      {true, kTaskbarCreated, 0, true, true, Proc::kPass},
      {false, kTaskbarCreated, 0, true, false, Proc::kPass},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decide(c.app, c.msg, c.lparam, c.trayOn, c.quitting, kTaskbarCreated), c.want)
        << c.msg << " " << c.lparam;
  }
  // Without a registered number no message counts as the taskbar's, not even message 0.
  EXPECT_EQ(Decide(true, 0, 0, true, false, 0), Proc::kPass);
}

// The first Add fails twice (the full record, then the shorter retry), and each Recreate adds
// once. That gives four add commands and no modify.
TEST(TrayTest, RecreatedTaskbarGetsTheIconAddedAgain) {
  std::vector<std::uint32_t> commands;
  bool refuse = true;  // no taskbar yet when the app starts
  Tray tray(
      [&](std::uint32_t cmd, NotifyIcon&) -> Status {
        commands.push_back(cmd);
        if (refuse) return Fail(Error("Shell_NotifyIconW: no taskbar"));
        return {};
      },
      [](const std::string&) {});
  tray.Add(7, 9);
  EXPECT_FALSE(tray.added());
  refuse = false;
  tray.Recreate(7, 9);
  EXPECT_TRUE(tray.added());
  // Explorer restarted with the icon present: it is gone from the new taskbar, so it is added,
  // not modified.
  tray.Recreate(7, 9);
  EXPECT_EQ(commands, (std::vector<std::uint32_t>{kNimAdd, kNimAdd, kNimAdd, kNimAdd}));
  EXPECT_TRUE(tray.added());
}

// GET /api/me answers 401 by default, so a test that calls checkAccount without its own reply sees
// a signed-out service.
class AppTest : public ::testing::Test {
 protected:
  AppTest() { account.replies["GET /api/me"] = {401, R"({"error":"unauthorized"})"}; }

  // Builds the App over the fakes with a one-hour duration in Deps, gives it the fake window and
  // binds its page functions. Calling Make again replaces the previous App.
  App& Make(desktop::Settings s = {}) {
    app = std::make_unique<App>(Deps{fake.host, distro, machine, client, std::chrono::hours(1)},
                                view, s);
    app->SetWindow(window);
    app->Bind();
    return *app;
  }
  std::string SettingsFile() {
    return fake.files.ReadFile(desktop::settingsPath(fake.host)).value_or("<none>");
  }
  json Snapshot() { return json::parse(view.Call("snapshot")); }

  desktop::testing::FakeHost fake;
  FakeDistro distro;
  FakeMachine machine;
  FakeAccount account;
  desktop::AccountClient client{account, "https://acc.test"};
  FakeView view;
  FakeWindow window;
  std::unique_ptr<App> app;
};

// The names come in the order view.fns yields them, here alphabetical. The count, 18, is also what
// MainTest sees bound while the page runs.
TEST_F(AppTest, EveryPageFunctionIsBound) {
  Make();
  std::vector<std::string> names;
  for (const auto& [name, fn] : view.fns)
    names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "accountLogin", "accountLogout", "accountRegister", "beginCheck",
                       "beginDeleteImage", "beginDeleteVolume", "beginLogs", "beginRestart",
                       "beginStop", "beginUp", "browseProject", "launchUninstall", "openPort",
                       "quitApp", "setLang", "setTheme", "setTray", "snapshot"}));
}

TEST_F(AppTest, DaemonStateAndStartFailureReachTheSnapshot) {
  distro.inventory.Containers = {
      {"c1", "web", "busybox", "vesk0", {}, "10.20.1.2", 42, "", false, "", 0}};
  // The daemon start will fail with this text, which must reach the snapshot unchanged once the
  // background start ends.
  distro.startError = Error("демон не открыл сокет. Журнал: C:\\x\\veskd.log");
  Make(Stored("light", false, "en", "a@b.c", "t"));
  json s = Snapshot();
  EXPECT_EQ(s["daemon"], false);
  EXPECT_EQ(s["error"], "");
  EXPECT_EQ(s["theme"], "light");
  EXPECT_EQ(s["lang"], "en");
  EXPECT_EQ(s["tray"], false);
  EXPECT_EQ(s["email"], "a@b.c");
  EXPECT_EQ(s["signedIn"], true);

  // RAM and CPU come from the fake machine. CPU needs a second refresh because the first sample
  // gives no figure.
  app->refresh();
  s = Snapshot();
  EXPECT_EQ(s["containers"][0]["running"], false) << "no daemon, nothing runs";
  EXPECT_EQ(s["cpu"], "");
  EXPECT_EQ(s["ram"], "6.0 / 8.0 GB");
  EXPECT_EQ(s["error"], "") << "the start has not failed yet";
  app->refresh();
  EXPECT_EQ(Snapshot()["cpu"], "25%") << "the second sample gives a figure";

  app->StartDaemon();
  // StartDaemon runs in the background, so the snapshot is polled up to 500 times at 10 ms, about
  // 5 s, until the error shows.
  for (int i = 0; i < 500 && Snapshot()["error"] == ""; ++i) {
    app->refresh();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Snapshot()["error"], "демон не открыл сокет. Журнал: C:\\x\\veskd.log");

  // Once the distro reports running, the next refresh clears the start error and marks the
  // container running.
  distro.running = true;
  app->refresh();
  s = Snapshot();
  EXPECT_EQ(s["error"], "");
  EXPECT_EQ(s["daemon"], true);
  EXPECT_EQ(s["containers"][0]["running"], true);
}

TEST_F(AppTest, ActionsAnswerThroughTheirCallbacks) {
  // Each case gives the fake distro's reply, the working directory and arguments the action must
  // run with, and the script the page must receive.
  struct Case {
    std::string binding;
    std::string arg;
    desktop::WSLRun result;
    std::string cwd;
    std::vector<std::string> args;
    std::string script;
  };
  const Error exit1("exit status 1");
  const std::vector<Case> cases = {
      {"beginUp", "C:\\proj", {"Container 1 started\n", {}}, "C:\\proj", {"up"}, R"(onUpDone(""))"},
      {"beginUp",
       "C:\\bad",
       {"\n  VeskFile is missing USE_IMAGE \n", Fail(exit1)},
       "C:\\bad",
       {"up"},
       R"(onUpDone("VeskFile is missing USE_IMAGE"))"},
      {"beginStop",
       "c1",
       {" \n", Fail(exit1)},
       "",
       {"down", "-hash", "c1"},
       R"(onStopDone("exit status 1"))"},
      {"beginRestart",
       "e1",
       {"Container stopped\nContainer e2 started\n", {}},
       "",
       {"restart", "-hash", "e1"},
       R"(onRestartDone(""))"},
      {"beginRestart",
       "e1",
       {"no container with hash e1\n", Fail(exit1)},
       "",
       {"restart", "-hash", "e1"},
       R"(onRestartDone("no container with hash e1"))"},
      {"beginDeleteImage",
       "busybox",
       {"image is used by \"web\"", Fail(exit1)},
       "",
       {"image", "delete", "-name", "busybox"},
       R"(onDeleteDone("image is used by \"web\""))"},
      {"beginDeleteVolume",
       "data",
       {"", {}},
       "",
       {"volume", "delete", "-name", "data"},
       R"(onDeleteDone(""))"},
      {"beginLogs", "c1", {"hello\n", {}}, "", {"logs", "-hash", "c1"}, R"(onLogs("hello"))"},
      {"beginLogs",
       "c1",
       {"no such container\n", Fail(exit1)},
       "",
       {"logs", "-hash", "c1"},
       R"(onLogs("no such container"))"},
      {"beginLogs",
       "c1",
       {"", Fail(exit1)},
       "",
       {"logs", "-hash", "c1"},
       R"(onLogs("exit status 1"))"},
      {"beginLogs",
       "c1",
       {"  \n", {}},
       "",
       {"logs", "-hash", "c1"},
       R"(onLogs("The log is empty."))"},
  };
  // Language en, so the empty-log case gets its English text.
  Make(Stored("dark", true, "en"));
  std::size_t n = 0;
  // Outputs are trimmed. A blank output with an error shows the error text, and a blank output
  // without one shows the empty-log message.
  for (const auto& c : cases) {
    distro.reply = [&](const FakeDistro::Ran&) { return c.result; };
    EXPECT_EQ(view.Call(c.binding, {c.arg}), "null") << "returns at once";
    // Evals is asked for n scripts because each case adds exactly one.
    const auto evals = view.Evals(++n);
    ASSERT_EQ(evals.size(), n);
    EXPECT_EQ(evals.back(), c.script) << c.binding;
    std::lock_guard lock(distro.mu_);
    EXPECT_EQ(distro.runs.back().cwd, c.cwd);
    EXPECT_EQ(distro.runs.back().args, c.args);
  }
}

// The check runs the daemon's doctor command. The report is shown trimmed even when the program
// fails, and only an empty output falls back to the error text.
TEST_F(AppTest, CheckShowsTheDaemonProgramsReport) {
  struct Case {
    desktop::WSLRun result;
    std::string script;
  };
  const std::vector<Case> cases = {
      {{"OK    ip_forward       IPv4 forwarding is on\n", {}},
       R"(onCheck("OK    ip_forward       IPv4 forwarding is on"))"},
      // A failed check still shows the report, with the program's closing error line.
      {{"FAIL  registry  x  fix: y\nError: 1 check failed\n", Fail(Error("exit status 1"))},
       R"(onCheck("FAIL  registry  x  fix: y\nError: 1 check failed"))"},
      {{"", Fail(Error("wsl.exe: not found"))}, R"(onCheck("wsl.exe: not found"))"},
  };
  Make();
  std::size_t n = 0;
  for (const auto& c : cases) {
    distro.reply = [&](const FakeDistro::Ran&) { return c.result; };
    EXPECT_EQ(view.Call("beginCheck"), "null") << "returns at once";
    const auto evals = view.Evals(++n);
    ASSERT_EQ(evals.size(), n);
    EXPECT_EQ(evals.back(), c.script);
    std::lock_guard lock(distro.mu_);
    EXPECT_EQ(distro.runs.back().cwd, "veskd") << "the daemon's program, not the client";
    EXPECT_EQ(distro.runs.back().args, std::vector<std::string>{"doctor"});
  }
}

// The settings start from a saved file that holds an account, so later saves can be checked to
// keep it.
TEST_F(AppTest, SettingsAreNormalisedSavedAndKeepTheAccount) {
  ASSERT_TRUE(desktop::SaveSettings(fake.host, Stored("dark", true, "ru", "me@x.io", "secret")));
  Make(desktop::LoadSettings(fake.host));
  // An unsupported language returns null like the others but is not saved; the stored value stays
  // ru.
  EXPECT_EQ(view.Call("setLang", {"fr"}), "null");
  EXPECT_EQ(desktop::LoadSettings(fake.host).Lang, "ru");
  view.Call("setLang", {"de"});
  view.Call("setTheme", {"Light"});
  view.Call("setTheme", {"light"});
  view.Call("setTray", {false});
  view.Call("setTray", {true});
  view.Call("setTray", {false});
  // The window sees the stored theme once at start, one light for the two theme calls, and each
  // tray change. Make adds no tray, so the first setTray(false) removes it.
  EXPECT_EQ(window.calls,
            (std::vector<std::string>{"dark", "light", "removeTray", "addTray", "removeTray"}));
  const desktop::Settings s = desktop::LoadSettings(fake.host);
  EXPECT_EQ(s.Lang, "de");
  EXPECT_EQ(s.Theme, "light");
  EXPECT_FALSE(s.Tray);
  EXPECT_EQ(s.Email, "me@x.io");
  EXPECT_EQ(s.Token, "secret");
  EXPECT_EQ(Snapshot()["tray"], false);
  // A wrong argument type is answered with text beginning "ERR: arguments:"; rfind at position 0
  // tests that prefix.
  EXPECT_EQ(view.Call("setTray", {"yes"}).rfind("ERR: arguments:", 0), 0u);
}

// A failed sign-in returns the service's error code as a JSON string and leaves the settings file
// byte for byte as it was. A register reply signs in, and the email given with spaces is read
// trimmed.
TEST_F(AppTest, SignInFailureReturnsTheServiceCodeAndChangesNothing) {
  account.replies["POST /api/login"] = {401, R"({"error":"wrong_password"})"};
  account.replies["POST /api/register"] = {200, R"({"email":"new@x.io","token":"tok-1"})"};
  account.replies["POST /api/logout"] = {200, "{}"};
  Make();
  view.Call("setTheme", {"light"});
  const std::string before = SettingsFile();
  EXPECT_EQ(view.Call("accountLogin", {"me@x.io", "password1"}), R"("wrong_password")");
  EXPECT_EQ(SettingsFile(), before);
  EXPECT_EQ(view.Call("accountRegister", {" new@x.io ", "password1"}), R"("")");
  json s = Snapshot();
  EXPECT_EQ(s["email"], "new@x.io");
  EXPECT_EQ(s["signedIn"], true);
  desktop::Settings stored = desktop::LoadSettings(fake.host);
  EXPECT_EQ(stored.Token, "tok-1");
  EXPECT_EQ(stored.Theme, "light");
  // Neither the token nor the password appears in the file's text, though LoadSettings gives the
  // token back.
  EXPECT_EQ(SettingsFile().find("tok-1"), std::string::npos) << "the token is stored sealed";
  EXPECT_EQ(SettingsFile().find("password1"), std::string::npos);

  // Logout sends the stored token as a Bearer header, then clears the email and the saved token.
  EXPECT_EQ(view.Call("accountLogout"), "null");
  EXPECT_EQ(account.requests.back().url, "https://acc.test/api/logout");
  EXPECT_EQ(account.requests.back().headers.at(0).second, "Bearer tok-1");
  s = Snapshot();
  EXPECT_EQ(s["email"], "");
  EXPECT_EQ(s["signedIn"], false);
  EXPECT_EQ(desktop::LoadSettings(fake.host).Token, "");
}

// The stored account is checked against /api/me. A 200 takes the email it returns and keeps the
// token; a 401 signs out and clears the token; no reply at all leaves the stored account as it
// was.
TEST_F(AppTest, AccountCheckAtStart) {
  struct Case {
    std::optional<desktop::HttpResponse> me;  // nothing: the service is unreachable
    std::string email;
    bool signedIn;
  };
  const Case cases[] = {
      {desktop::HttpResponse{200, R"({"email":"fresh@x.io"})"}, "fresh@x.io", true},
      {desktop::HttpResponse{401, ""}, "", false},
      {std::nullopt, "old@x.io", true},
  };
  for (const auto& c : cases) {
    // Each case resaves the same settings and builds a new App, so no case sees the previous one's
    // state.
    account.replies.erase("GET /api/me");
    if (c.me) account.replies["GET /api/me"] = *c.me;
    ASSERT_TRUE(desktop::SaveSettings(fake.host, Stored("dark", true, "ru", "old@x.io", "tok")));
    Make(desktop::LoadSettings(fake.host));
    app->checkAccount();
    EXPECT_EQ(Snapshot()["email"], c.email);
    EXPECT_EQ(Snapshot()["signedIn"], c.signedIn);
    EXPECT_EQ(desktop::LoadSettings(fake.host).Token, c.signedIn ? "tok" : "");
  }
}

// Only a port among the card's links is opened. An unlisted port is refused before the browser is
// asked, and a browser failure comes back as the answer, so two opens are recorded.
TEST_F(AppTest, OpenPortOpensOnlyALinkedPortInTheBrowser) {
  distro.running = true;
  distro.inventory.Containers = {
      {"c1", "web", "busybox", "vesk0", {"8080:80"}, "10.20.1.2", 42, "", false, "", 0}};
  Make();
  app->refresh();
  EXPECT_EQ(view.Call("openPort", {8080}), R"("")");
  EXPECT_EQ(view.Call("openPort", {9999}), R"("port 9999 is not published")");
  machine.openFailure = "no browser";
  EXPECT_EQ(view.Call("openPort", {8080}), R"("no browser")");
  EXPECT_EQ(machine.Opened(),
            (std::vector<std::string>{"http://localhost:8080/", "http://localhost:8080/"}));
}

// The uninstaller is looked for in the program's own folder. The missing-file message comes in the
// stored language, uk here, and the program is started without arguments.
TEST_F(AppTest, UninstallerNextToTheProgram) {
  fake.env.exe = "C:\\Program Files\\Vesk\\VeskApp.exe";
  Make(Stored("dark", true, "uk"));
  EXPECT_EQ(view.Call("launchUninstall"), R"("Поруч із програмою немає VeskUninstall.exe.")");
  ASSERT_TRUE(fake.files.WriteFile("C:\\Program Files\\Vesk\\VeskUninstall.exe", "MZ"));
  EXPECT_EQ(view.Call("launchUninstall"), R"("")");
  ASSERT_EQ(fake.processes.starts.size(), 1u);
  EXPECT_EQ(fake.processes.starts[0].child.program, "C:\\Program Files\\Vesk\\VeskUninstall.exe");
  EXPECT_TRUE(fake.processes.starts[0].child.args.empty());
  fake.processes.startError = Error("access denied");
  EXPECT_EQ(view.Call("launchUninstall"), R"("access denied")");
}

// Quitting sets the quitting value to 1 and removes the tray icon before the window is closed.
TEST_F(AppTest, QuitRemovesTheIconAndClosesTheWindow) {
  Make();
  EXPECT_EQ(view.Call("quitApp"), "null");
  EXPECT_EQ(app->quitting.load(), 1);
  EXPECT_EQ(window.calls, (std::vector<std::string>{"removeTray", "close"}));
}

// Stands in for the platform Main runs on. It records refusal boxes and view options, can withhold
// a view, and records what the page sees while its loop runs.
class FakePlatform final : public Platform {
 public:
  bool running = false;
  bool noView = false;
  std::vector<std::string> boxes;
  FakeView* view = nullptr;
  FakeWindow window;
  App* app = nullptr;

  bool AlreadyRunning() override { return running; }
  void messageBox(const std::string& text) override { boxes.push_back(text); }
  // The view is handed to Main while a raw pointer is kept for onRun. The pointer is valid only
  // until Main destroys the view, which onDestroy records.
  std::unique_ptr<webview::WebView> CreateView(const webview::Options& o) override {
    opts = o;
    if (noView) return nullptr;
    auto v = std::make_unique<FakeView>();
    view = v.get();
    view->onRun = [this] {
      // What the page sees while the loop runs.
      ran_bound = view->fns.size();
      ran_html = view->html == PageHTML();
      ran_tray = window.calls;
      ran = true;
    };
    view->onDestroy = [this] { destroyed = true; };
    return v;
  }
  Window& Plumb(webview::WebView&, App& a) override {
    app = &a;
    return window;
  }
  // Records that Main gave up on unfinished background tasks, then runs the test's hook, which can
  // release a task that would otherwise block.
  void Abandon() override {
    abandoned = true;
    if (onAbandon) onAbandon();
  }
  bool abandoned = false;
  std::function<void()> onAbandon;
  webview::Options opts;
  bool ran = false, destroyed = false;  // the view itself is gone once Main returns
  std::size_t ran_bound = 0;
  bool ran_html = false;
  std::vector<std::string> ran_tray;
};

// Each refusal shows one box in the stored language and never starts the daemon. An app already
// running exits with 0; a missing installation or a missing view exits with 1. German has its own
// running text, while French gets the Russian texts.
TEST(MainTest, StartUpRefusalsInTheStoredLanguage) {
  struct Case {
    std::string lang;
    bool running, ready, view;
    std::string box;
    int code;
  };
  const Case cases[] = {
      {"de", true, true, true, AlreadyRunningText("de"), 0},
      {"fr", true, true, true, "Приложение Vesk уже запущено. Откройте его по значку у часов.", 0},
      {"en", false, false, true, "Vesk is not installed. Open VeskSetup.", 1},
      {"fr", false, false, true, "Vesk ещё не установлен. Откройте программу установки VeskSetup.",
       1},
      {"uk", false, true, false, "Не знайдено WebView2, він потрібен для вікна Vesk.", 1},
  };
  for (const auto& c : cases) {
    desktop::testing::FakeHost fake;
    // A hand-written settings file with only theme and language, read the way Main reads a stored
    // file.
    ASSERT_TRUE(fake.files.WriteFile(desktop::settingsPath(fake.host),
                                     R"({"theme":"dark","lang":")" + c.lang + R"("})"));
    FakeDistro distro;
    distro.ready = c.ready;
    FakeMachine machine;
    FakeAccount account;
    desktop::AccountClient client(account, "https://acc.test");
    FakePlatform p;
    p.running = c.running;
    p.noView = !c.view;
    EXPECT_EQ(Main(p, {fake.host, distro, machine, client}), c.code) << c.lang;
    EXPECT_EQ(p.boxes, std::vector<std::string>{c.box});
    EXPECT_EQ(distro.starts, 0);
  }
}

// A full run. The page loop sees all 18 functions bound, the page HTML and the tray added after
// the theme. Afterwards the icon is removed, the view destroyed, the daemon started and stopped
// once, and nothing abandoned.
TEST(MainTest, RunsThePageThenStopsTheDaemonAndRemovesTheIcon) {
  desktop::testing::FakeHost fake;
  ASSERT_TRUE(desktop::SaveSettings(fake.host, Stored("dark", true, "ru")));
  FakeDistro distro;
  FakeMachine machine;
  FakeAccount account;
  desktop::AccountClient client(account, "https://acc.test");
  FakePlatform p;
  EXPECT_EQ(Main(p, {fake.host, distro, machine, client}), 0);
  EXPECT_TRUE(p.boxes.empty());
  // The view keeps its data in the user's local Vesk folder, and Main creates that folder.
  EXPECT_EQ(p.opts.dataDir, "C:\\Users\\u\\AppData\\Local\\Vesk\\app-webview");
  EXPECT_TRUE(fake.files.IsDir(p.opts.dataDir));
  EXPECT_EQ(p.opts.title, "Vesk");
  EXPECT_EQ(p.opts.width, 1100);
  EXPECT_EQ(p.opts.height, 720);
  EXPECT_FALSE(p.opts.devTools);
  EXPECT_TRUE(p.ran);
  EXPECT_EQ(p.ran_bound, 18u);
  EXPECT_TRUE(p.ran_html);
  EXPECT_EQ(p.ran_tray, (std::vector<std::string>{"dark", "addTray"}));
  EXPECT_EQ(p.window.calls.back(), "removeTray");
  EXPECT_TRUE(p.destroyed);
  EXPECT_EQ(distro.stops, 1);
  EXPECT_EQ(distro.starts, 1);
  EXPECT_FALSE(p.abandoned) << "every background task had ended";
}

// Closing the window ends the process within the grace period: the daemon start stops waiting
// when asked, and a task that does not end in time (an account service that never answers) is
// left behind instead of keeping the single-instance mutex.
TEST(MainTest, ClosingCancelsTheDaemonWaitAndAbandonsWhatDoesNotEnd) {
  desktop::testing::FakeHost fake;
  ASSERT_TRUE(desktop::SaveSettings(fake.host, Stored("dark", false, "ru", "a@b.c", "tok")));
  FakeDistro distro;
  std::atomic<bool> startCancelled{false};
  // The fake start blocks until its stop token is set, so the run ends only if closing asks it to
  // stop.
  distro.starting = [&](std::stop_token stop) {
    while (!stop.stop_requested())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    startCancelled = true;
  };
  FakeMachine machine;
  // The account check hangs until the process would have ended.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  struct Hanging final : desktop::HttpClient {
    std::function<void()> wait;
    // Blocks until released, then fails, as an account service that never answers would.
    Result<desktop::HttpResponse> Do(const desktop::HttpRequest&) override {
      wait();
      return Fail(Error("connection reset"));
    }
  } account;
  account.wait = [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
  };
  desktop::AccountClient client(account, "https://acc.test");
  FakePlatform p;
  p.onAbandon = [&] {
    // What ending the process does to the hanging task; here it lets the test finish.
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };
  // The last Deps field, 200 ms, is how long Main waits for background tasks before abandoning
  // them.
  EXPECT_EQ(Main(p, {fake.host, distro, machine, client, std::chrono::hours(1),
                     std::chrono::milliseconds(200)}),
            0);
  // The daemon wait was cancelled, while the hanging account check forced an abandon; the daemon
  // is still stopped once and the view destroyed.
  EXPECT_TRUE(startCancelled);
  EXPECT_TRUE(p.abandoned);
  EXPECT_EQ(distro.stops, 1);
  EXPECT_TRUE(p.destroyed);
}

}  // namespace
}  // namespace vesk::app
