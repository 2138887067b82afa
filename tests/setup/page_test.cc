// The setup wizard end to end in headless Chromium: the real page, bindings and background tasks
// over a scripted machine (wsl.exe replies, in-memory files and download).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "installer/install_fixture.h"
#include "setup/setup.h"
#include "setup/view_proxy.h"
#include "support/chromium.h"
#include "util/sha256.h"

namespace vesk::setup {
namespace {

using desktop::testing::ScriptedMachine;
using nlohmann::json;

// Default install folder of the scripted user: the tests expect it as the folder field's first
// value, as the prefix of the webview data directory and as the place settings.json is written.
constexpr const char* kD = "C:\\Users\\u\\AppData\\Local\\Vesk";

// Platform double that opens a real headless Chromium for the wizard and records everything the
// program asks of the window: the view options, captions, elevated relaunches with their owner
// window and calling thread; setting refuse makes RelaunchElevated fail with that error.
class TestPlatform final : public Platform {
 public:
  // Atomic because CreateView stores it on the ui thread while the test thread polls it in Start
  // and reads it in V().
  std::atomic<webview::ChromiumView*> view{nullptr};
  // Kept here so the test can still reach the window after runWizard has returned and dropped the
  // proxy it was given.
  std::vector<std::unique_ptr<webview::ChromiumView>> owned;  // outlive the program's window
  webview::Options asked;
  std::vector<std::string> relaunches;
  std::optional<Error> refuse;

  // The options are stored as the program sent them, so tests can check the Windows data directory
  // it chose, while Chromium itself is started with a data directory on this machine; a failed
  // start returns nullptr and leaves view unset.
  std::unique_ptr<webview::WebView> CreateView(const webview::Options& opts) override {
    asked = opts;
    webview::Options o = opts;
    o.dataDir = "/var/run/vesk";
    auto v = webview::ChromiumView::Start(o);
    if (!v) return nullptr;
    view = v.get();
    owned.push_back(std::move(v));
    // The program owns only a proxy that refers to the view, so the ChromiumView itself lives on
    // in owned.
    return std::make_unique<webview::testing::ViewProxy>(*view.load());
  }
  void SetWindowIcon(void*) override {}
  std::string BrowseFolder(void*, const std::string& title) override {
    // The dialog's title goes into the returned path, so a test reading the folder field can tell
    // which language the title was in.
    return "D:\\Picked " + title;
  }
  void SetTitle(void* window, const std::string& title) override {
    // The caption must be set on the window of the view this platform created.
    EXPECT_EQ(window, view.load()->Window());
    std::lock_guard lock(mu);
    titles.push_back(title);
  }
  /// The captions set so far, once there are n of them (or after 5 s).
  std::vector<std::string> Titles(std::size_t n) {
    // The lock is taken only for the check and released before each sleep, so SetTitle on the
    // window thread is not held up while the test waits.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (titles.size() >= n) return titles;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mu);
    return titles;
  }
  // Records the parameters, owner and calling thread before deciding, so a refused relaunch is
  // recorded just like an accepted one.
  Status RelaunchElevated(void* owner, const std::string& params) override {
    relaunches.push_back(params);
    relaunchOwners.push_back(owner);
    relaunchThreads.push_back(std::this_thread::get_id());
    if (refuse) return Fail(*refuse);
    return {};
  }
  std::mutex mu;  // titles: set on the window thread
  std::vector<std::string> titles;
  std::vector<void*> relaunchOwners;
  std::vector<std::thread::id> relaunchThreads;
};

// Each test starts the wizard on the ui thread with Start and then drives the page through Eval,
// Wait and Next from the test thread.
class WizardTest : public ::testing::Test {
 protected:
  ScriptedMachine m;
  TestPlatform platform;
  std::string archive = "alpine";
  // The expected checksum is of the same "alpine" bytes SetUp serves as the download body.
  Deps deps{m.host, m.http, {"https://alpine.test/a.tar.gz", Sha256Hex("alpine")}};
  std::thread ui;
  std::optional<Status> ended;
  std::thread::id windowThread;

  void SetUp() override {
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
    // 20ull << 30 is 20 GiB free at the install folder and at its parent.
    m.Free(kD, 20ull << 30);
    m.Free("C:\\Users\\u\\AppData\\Local", 20ull << 30);
    m.http.reply.status = 200;
    m.http.reply.statusText = "200 OK";
    // Six is the byte length of the body "alpine".
    m.http.reply.length = 6;
    m.http.body = archive;
  }
  // Any errors collected from the page fail the test; the browser is terminated before the ui
  // thread is joined.
  void TearDown() override {
    if (auto* v = platform.view.load()) {
      EXPECT_EQ(v->Errors(), std::vector<std::string>{});
      v->Terminate();
    }
    if (ui.joinable()) ui.join();
  }
  void Start(bool automatic = false, std::string dir = "", std::string lang = "") {
    // ended and windowThread are written on the ui thread and read by tests only after ui.join.
    ui = std::thread([=, this] {
      windowThread = std::this_thread::get_id();
      ended =
          runWizard(platform, deps, {"cli", "app", "l", "d", "b", "", "u"}, automatic, dir, lang);
    });
    // Chromium's start takes seconds on a machine busy with a sanitizer tree's other suites.
    for (int i = 0; i < 2000 && platform.view.load() == nullptr; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(platform.view.load(), nullptr);
  }
  webview::ChromiumView& V() { return *platform.view.load(); }
  json Eval(const std::string& expr) {
    auto v = V().Evaluate(expr);
    EXPECT_TRUE(v) << expr << ": " << v.error().message();
    // A failed evaluation yields a placeholder string, so the comparison that follows fails
    // instead of dereferencing an empty result.
    return v ? *v : json("<failed>");
  }
  void Wait(const std::string& expr) {
    auto got = V().WaitFor(expr);
    // On timeout the page's visible text is printed to show where the wizard stopped.
    EXPECT_TRUE(got) << expr << "\n" << Eval("document.body.innerText");
  }
  std::string Step() { return Eval("document.getElementById('step').textContent"); }
  // The trailing ", 0" makes the expression evaluate to a number rather than to click()'s
  // undefined.
  void Next() { Eval("document.getElementById('next').click(), 0"); }
};

TEST_F(WizardTest, EveryStepInFourLanguages) {
  struct Case {
    std::string code, button, title;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"ru",
       "Русский",
       "Установка Vesk",
       {"Язык", "Состав", "Права", "Проверка", "Папка", "Установка", "Готово"}},
      {"en",
       "English",
       "Vesk Setup",
       {"Language", "Contents", "Rights", "Check", "Folder", "Install", "Done"}},
      {"de",
       "Deutsch",
       "Vesk Installation",
       {"Sprache", "Inhalt", "Rechte", "Prüfung", "Ordner", "Installation", "Fertig"}},
      {"uk",
       "Українська",
       "Встановлення Vesk",
       {"Мова", "Склад", "Права", "Перевірка", "Тека", "Встановлення", "Готово"}},
  };
  Start();
  Wait("document.getElementById('step').textContent === 'Язык'");
  EXPECT_EQ(platform.asked.title, "Установка Vesk");
  EXPECT_EQ(platform.asked.width, 760);
  EXPECT_EQ(platform.asked.height, 620);
  EXPECT_EQ(platform.asked.dataDir, std::string(kD) + "\\setup-webview");
  EXPECT_TRUE(m.fake.files.IsDir(std::string(kD) + "\\setup-webview"));
  EXPECT_EQ(Eval("document.getElementById('back').classList.contains('hidden')"), true);
  EXPECT_EQ(Eval("document.querySelector('img').src.startsWith('data:image/png;base64,')"), true);
  // The language buttons switch every text at once.
  std::vector<std::string> titles;
  // The buttons are clicked in the order ru, en, de, uk, so uk stays the chosen language for the
  // rest of the test.
  for (const auto& c : cases) {
    Eval("[...document.querySelectorAll('[data-lang]')].find(b => b.textContent === '" + c.button +
         "').click(), 0");
    EXPECT_EQ(Step(), c.steps[0]) << c.code;
    EXPECT_EQ(Eval("document.title"), c.title);
    titles.push_back(c.title);
  }
  // The window's own caption follows the chosen language too.
  EXPECT_EQ(platform.Titles(titles.size()), titles);
  for (const auto& c : cases) {
    // Each language starts again from the first page, with page and lang set directly in the page
    // state and render() redrawing it.
    Eval("S.page = 0; S.lang = '" + c.code + "'; render(), 0");
    for (int page = 1; page <= 2; ++page) {
      Next();
      EXPECT_EQ(Step(), c.steps[static_cast<std::size_t>(page)]) << c.code;
    }
    EXPECT_EQ(Eval("document.querySelectorAll('li').length"), 0);
    Next();  // the check
    // The check runs in the background; its step is read only once a result exists and the page is
    // no longer busy.
    Wait("S.result !== null && !S.busy");
    EXPECT_EQ(Step(), c.steps[3]);
    const std::string text = Eval("document.getElementById('result').textContent");
    EXPECT_TRUE(text.starts_with("• ")) << text;
    EXPECT_EQ(Eval("document.getElementById('next').disabled"), false);
    Next();
    Wait("document.getElementById('folder') !== null");
    EXPECT_EQ(Step(), c.steps[4]);
    EXPECT_EQ(Eval("document.getElementById('folder').value"), kD);
    EXPECT_EQ(Eval("document.getElementById('launch').checked"), true);
  }
  // Browse fills the field with the picked folder (the title follows the language: uk).
  Eval("document.getElementById('browse').click(), 0");
  Wait("document.getElementById('folder').value.startsWith('D:')");
  EXPECT_EQ(Eval("document.getElementById('folder').value"), "D:\\Picked Куди встановити Vesk");
  // Install into a folder given with spaces around it; the app is not to be opened.
  Eval(
      "document.getElementById('folder').value = '  E:\\\\Vesk  ';"
      "document.getElementById('folder').dispatchEvent(new Event('input'));"
      "document.getElementById('launch').click(), 0");
  // The import waits until the install step has been looked at.
  std::atomic<bool> release{false};
  // Wraps the scripted replies so the import blocks until release is set, which holds the install
  // step at 62% long enough to inspect it.
  auto inner = m.fake.processes.reply;
  m.fake.processes.reply = [&release, inner](const desktop::Child& c) {
    while (!c.args.empty() && c.args[0] == "--import" && !release)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return inner(c);
  };
  Next();
  Wait("S.percent === 62");
  EXPECT_EQ(Step(), "Встановлення");
  EXPECT_EQ(Eval("document.getElementById('bar').style.width"), "62%");
  EXPECT_EQ(Eval("document.getElementById('progress').textContent"), "Создаю дистрибутив Vesk");
  EXPECT_EQ(Eval("document.getElementById('back').classList.contains('hidden')"), true);
  EXPECT_EQ(Eval("document.getElementById('next').disabled"), true);
  // Letting the import finish takes the wizard on to the last page.
  release = true;
  Wait("S.page === 6");
  EXPECT_EQ(Step(), "Готово");
  EXPECT_EQ(Eval("document.getElementById('message').className"), "");
  EXPECT_EQ(Eval("S.percent"), 100);
  // The folder's surrounding spaces were trimmed: "  E:\\Vesk  " became E:\Vesk.
  EXPECT_EQ(m.fake.files.files.at("E:\\Vesk\\VeskApp.exe"), "app");
  EXPECT_TRUE(m.fake.processes.starts.empty());
  EXPECT_NE(m.fake.files.files.at(std::string(kD) + "\\settings.json").find("\"uk\""),
            std::string::npos);
  // Close: the loop ends, and the browser may close before the click answers.
  (void)V().Evaluate("document.getElementById('next').click(), 0");
  ui.join();
  ASSERT_TRUE(ended && *ended);
}

TEST_F(WizardTest, BlockedCheckKeepsNextDisabledAndBackChecksAgain) {
  // With this listing and an inspect output lacking the complete distro contents, the check blocks
  // the install.
  m.list = desktop::testing::VeskRow(2);
  m.inspect = "ALPINE:\nMARKER:\n";
  Start();
  Wait("typeof S === 'object'");
  // Jumps straight to the page before the check in English.
  Eval("S.lang = 'en'; S.page = 2; render(), 0");
  Next();
  Wait("S.result !== null");
  EXPECT_EQ(Eval("S.result.block"), true);
  EXPECT_EQ(Eval("document.getElementById('next').disabled"), true);
  EXPECT_EQ(Eval("document.getElementById('next').textContent"), "Cannot install");
  EXPECT_EQ(Eval("document.getElementById('back').disabled"), false);
  const std::string text = Eval("document.getElementById('result').textContent");
  EXPECT_NE(text.find("\n"), std::string::npos) << "each item its own paragraph";
  Eval("document.getElementById('back').click(), 0");
  EXPECT_EQ(Step(), "Rights");
  // With the complete distro now reported, the check run again from Rights no longer blocks.
  m.inspect = desktop::testing::kCompleteDistro;
  Next();
  Wait("S.result !== null && !S.busy");
  EXPECT_EQ(Eval("S.result.block"), false);
  EXPECT_EQ(Eval("document.getElementById('next').textContent"), "Continue");
}

TEST_F(WizardTest, AutomaticModeInstallsAtOnceAndShowsTheError) {
  // The import exits with 1, so the automatic install ends on the Done page with an error.
  m.replies["--import"] = {"<import> & failed\r\n", 1};
  Start(true, "D:\\Vesk", "en");
  Wait("S.page === 6");
  EXPECT_EQ(Step(), "Done");
  EXPECT_EQ(Eval("document.title"), "Vesk Setup");
  EXPECT_EQ(platform.asked.title, "Vesk Setup") << "the caption is in the language from the start";
  EXPECT_EQ(Eval("document.getElementById('message').className"), "error");
  // Traced: the reply "<import> & failed\r\n" appears without its trailing CR LF and with the
  // angle brackets and ampersand shown as text.
  EXPECT_EQ(Eval("document.getElementById('message').textContent"),
            "не удалось создать дистрибутив: <import> & failed");
  // 34 characters covers "wsl.exe --import Vesk D:\Vesk\dist", each doubled backslash in the
  // literal being one character.
  EXPECT_EQ(m.Commands().at(0).substr(0, 34), "wsl.exe --import Vesk D:\\Vesk\\dist");
  EXPECT_EQ(m.http.urls.size(), 1u);
}

TEST_F(WizardTest, ElevatedRestartClosesTheWindowOrShowsTheRefusal) {
  // A WSL status failure makes the automatic wizard relaunch itself elevated, with the folder
  // quoted because it contains a space.
  m.status = {"WSL is not installed", 1};
  Start(true, "C:\\Users\\Home User\\Vesk", "de");
  ui.join();
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ(platform.relaunches,
            std::vector<std::string>{"--install --dir \"C:\\Users\\Home User\\Vesk\" --lang de"});
  // Asked on the window thread (the one that ran the loop), owned by the window.
  EXPECT_EQ(platform.relaunchThreads, std::vector<std::thread::id>{windowThread});
  EXPECT_EQ(platform.relaunchOwners, std::vector<void*>{platform.view.load()->Window()});
  // Cleared so the second Start waits for the new window instead of finding the old one.
  platform.view = nullptr;

  platform.refuse = Error("The operation was canceled by the user.");
  Start(true, "C:\\Users\\Home User\\Vesk", "xx");
  Wait("S.page === 6");
  // The unknown language "xx" falls back to Russian.
  EXPECT_EQ(Eval("S.lang"), "ru");
  EXPECT_EQ(Eval("document.getElementById('message').textContent"),
            "The operation was canceled by the user.");
}

}  // namespace
}  // namespace vesk::setup
