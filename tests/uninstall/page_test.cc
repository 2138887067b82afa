// The uninstaller's window in headless Chromium: the real page and bindings, the removal run on
// a scripted machine.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "installer/install_fixture.h"
#include "setup/view_proxy.h"
#include "support/chromium.h"
#include "uninstall/uninstaller.h"

namespace vesk::uninstall {
namespace {

using desktop::testing::ScriptedMachine;
using nlohmann::json;

// Replaces the platform window with a real headless Chromium view and hands the program a proxy to
// it. The view itself is kept, so the test can evaluate script in the page and see which options
// the program asked for.
class TestPlatform final : public Platform {
 public:
  // Atomic because CreateView sets it on the UI thread while the test thread polls it.
  std::atomic<webview::ChromiumView*> view{nullptr};
  std::vector<std::unique_ptr<webview::ChromiumView>> owned;  // outlive the program's window
  webview::Options asked;
  // Records the options exactly as asked, then swaps in a fixed data directory before starting
  // Chromium. Returns null when Chromium fails to start.
  std::unique_ptr<webview::WebView> CreateView(const webview::Options& opts) override {
    asked = opts;
    webview::Options o = opts;
    o.dataDir = "/var/run/vesk";
    auto v = webview::ChromiumView::Start(o);
    if (!v) return nullptr;
    view = v.get();
    owned.push_back(std::move(v));
    // The program owns only the proxy, so the ChromiumView in owned stays usable for TearDown's
    // error check.
    return std::make_unique<webview::testing::ViewProxy>(*view.load());
  }
  void SetWindowIcon(void*) override {}
};

class UninstallPageTest : public ::testing::Test {
 protected:
  // Provides the fake file system and process starts that the window acts on, and the scripted
  // replies the removal run sees.
  ScriptedMachine m;
  TestPlatform platform;
  Args args;
  std::string exe;
  std::thread ui;
  // Written by the UI thread when runWindow returns. The tests read it only after ui.join().
  std::optional<Status> ended;

  void SetUp() override {
    // These tests run only inside the sandbox harness, which sets this variable.
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
    // Lays out an installed copy: the app plus the uninstaller program that a relaunch copies.
    ASSERT_TRUE(m.fake.files.MkdirAll("C:\\VeskInstall"));
    m.fake.files.files["C:\\VeskInstall\\VeskApp.exe"] = "app";
    m.fake.files.files["C:\\VeskInstall\\VeskUninstall.exe"] = "MZ";
  }
  void TearDown() override {
    // Fails the test if the page logged any errors. Terminates the browser before joining the UI
    // thread.
    if (auto* v = platform.view.load()) {
      EXPECT_EQ(v->Errors(), std::vector<std::string>{});
      v->Terminate();
    }
    if (ui.joinable()) ui.join();
  }
  void Start(bool run, std::string lang, std::string program) {
    args = {run, "C:\\VeskInstall", std::move(lang)};
    exe = std::move(program);
    // The window runs on its own thread so the test can drive the page. The lambda captures this,
    // so TearDown must join the thread before the fixture is destroyed.
    ui = std::thread([this] { ended = runWindow(platform, m.host, args, exe); });
    // Chromium's start takes seconds on a machine busy with a sanitizer tree's other suites.
    for (int i = 0; i < 2000 && platform.view.load() == nullptr; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The poll above allows up to 2000 waits of 10 ms, about 20 seconds. The page's S object must
    // also exist before any test reads it.
    ASSERT_NE(platform.view.load(), nullptr);
    const auto loaded = platform.view.load()->WaitFor("typeof S === 'object'");
    ASSERT_TRUE(loaded) << loaded.error().message();
  }
  json Eval(const std::string& expr) {
    auto v = platform.view.load()->Evaluate(expr);
    EXPECT_TRUE(v) << expr << ": " << v.error().message();
    // On failure returns the string <failed>, so the later comparison fails readably instead of
    // throwing.
    return v ? *v : json("<failed>");
  }
  // The trailing ", 0" makes the expression yield a plain number rather than click()'s result.
  void Click(const std::string& id) { Eval("document.getElementById('" + id + "').click(), 0"); }
  // A click that ends the window: the browser may close before it answers.
  void ClickClosing(const std::string& id) {
    (void)platform.view.load()->Evaluate("document.getElementById('" + id + "').click(), 0");
  }
  std::string Text(const std::string& id) {
    return Eval("document.getElementById('" + id + "').textContent");
  }
};

// The first click only relabels the button and starts nothing. The second relaunches the
// uninstaller with --run and the folder and language, then ends the window with success. The
// installed files stay in place.
TEST_F(UninstallPageTest, TwoClicksRelaunchTheCopyAndCloseTheWindow) {
  Start(false, "en", "C:\\VeskInstall\\VeskUninstall.exe");
  EXPECT_EQ(platform.asked.title, "Uninstall Vesk");
  EXPECT_EQ(platform.asked.width, 640);
  EXPECT_EQ(platform.asked.height, 460);
  EXPECT_EQ(Text("title"), "Uninstall");
  EXPECT_EQ(Eval("document.querySelectorAll('li').length"), 3);
  EXPECT_EQ(Text("action"), "Uninstall");
  EXPECT_EQ(Eval("document.getElementById('action').className"), "danger");
  Click("action");
  EXPECT_EQ(Text("action"), "Really uninstall");
  EXPECT_TRUE(m.fake.processes.starts.empty());
  ClickClosing("action");
  ui.join();
  ASSERT_TRUE(ended && *ended);
  ASSERT_EQ(m.fake.processes.starts.size(), 1u);
  EXPECT_EQ(m.fake.processes.starts[0].child.args,
            (std::vector<std::string>{"--run", "--dir", "C:\\VeskInstall", "--lang", "en"}));
  EXPECT_TRUE(m.fake.files.Exists("C:\\VeskInstall\\VeskApp.exe"));
}

TEST_F(UninstallPageTest, FailedRelaunchShowsItsTextAndCancelCloses) {
  // Every process start now fails, so the relaunch on the second click below reports this text.
  m.fake.processes.startError = Error("Access is denied.");
  Start(false, "de", "C:\\VeskInstall\\VeskUninstall.exe");
  Click("action");
  Click("action");
  // Waits on the page's own finished flag, because the failure is shown asynchronously.
  ASSERT_TRUE(platform.view.load()->WaitFor("S.finished"));
  EXPECT_EQ(Text("message"), "Access is denied.");
  EXPECT_EQ(Eval("document.getElementById('message').className"), "error");
  EXPECT_EQ(Text("action"), "Schließen");
  ClickClosing("action");
  ui.join();
  EXPECT_TRUE(m.fake.files.Exists("C:\\VeskInstall\\VeskApp.exe"));
}

TEST_F(UninstallPageTest, RemovalRunStartsAtOnceAndShowsTheKeptDistribution) {
  // One Vesk distribution is listed, but its inspect output is not the kOwnDistro marker that the
  // next test uses.
  m.list = desktop::testing::VeskRow(2);
  m.inspect = "ALPINE:\nMARKER:\n";
  // With run set and the temporary copy's path, removal begins with no click.
  Start(true, "uk", "C:\\Users\\u\\AppData\\Local\\Temp\\VeskUninstall-run.exe");
  ASSERT_TRUE(platform.view.load()->WaitFor("S.finished"));
  EXPECT_EQ(Text("message"),
            "Готово. Програми Vesk, ярлики і запис у PATH видалено. Дистрибутив з іменем Vesk не "
            "наш, тому його не знято. Його файли на диску не чіпали.");
  // Once finished, only the close button remains.
  EXPECT_EQ(Eval("document.getElementById('cancel').classList.contains('hidden')"), true);
  EXPECT_EQ(Eval("document.getElementById('action').className"), "primary");
  EXPECT_EQ(Text("action"), "Закрити");
  EXPECT_FALSE(m.fake.files.Exists("C:\\VeskInstall\\VeskApp.exe"));
  ClickClosing("action");
  ui.join();
}

TEST_F(UninstallPageTest, RemovalFailureInRed) {
  m.list = desktop::testing::VeskRow(2);
  m.inspect = desktop::testing::kOwnDistro;
  // The unregister step is scripted to fail with exit code 1. Its output appears after the step
  // name with the trailing CR LF dropped, and the markup characters are shown as text, not parsed.
  m.replies["--unregister"] = {"<busy> & locked\r\n", 1};
  Start(true, "ru", "C:\\Users\\u\\AppData\\Local\\Temp\\VeskUninstall-run.exe");
  ASSERT_TRUE(platform.view.load()->WaitFor("S.finished"));
  EXPECT_EQ(Text("message"), "unregister: <busy> & locked");
  EXPECT_EQ(Eval("document.getElementById('message').className"), "error");
  // The failure stops the removal before the program files go.
  EXPECT_TRUE(m.fake.files.Exists("C:\\VeskInstall\\VeskApp.exe"));
}

}  // namespace
}  // namespace vesk::uninstall
