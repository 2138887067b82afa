// VeskApp in headless Chromium: the real start-up sequence (Main), page and bindings on a thread
// of their own, a test platform whose window closes by ending the loop, and helpers to click and
// wait in the page. The distribution is whatever the test gives (scripted or the real veskd).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/main.h"
#include "desktop/fakes.h"
#include "fakes.h"
#include "support/chromium.h"
#include "util/files.h"

namespace vesk::app::testing {

class ChromiumPlatform final : public Platform {
 public:
  std::atomic<webview::ChromiumView*> view = nullptr;
  FakeWindow window;
  std::vector<std::string> boxes;

  bool AlreadyRunning() override { return false; }
  void messageBox(const std::string& text) override { boxes.push_back(text); }
  std::unique_ptr<webview::WebView> CreateView(const webview::Options& opts) override {
    webview::Options o = opts;
    o.dataDir = "/var/run/vesk/app-webview";  // the Windows folder name means nothing here
    auto v = webview::ChromiumView::Start(o);
    view = v.get();
    return v;
  }
  Window& Plumb(webview::WebView& v, App&) override {
    window.onClose = [&v] { v.Terminate(); };
    return window;
  }
  // Main goes on and joins the tasks left behind, so that the test ends cleanly.
  void Abandon() override { abandoned = true; }
  std::atomic<bool> abandoned = false;
};

class ChromiumApp {
 public:
  desktop::testing::FakeHost fake;
  FakeMachine machine;
  FakeAccount account;
  desktop::AccountClient client{account, "https://acc.test"};
  ChromiumPlatform platform;
  std::thread main;
  std::atomic<int> code = -1;

  /// Runs Main and waits until the page has loaded its first snapshot.
  void Start(Distro& distro, const std::string& lang = "en", const std::string& theme = "dark") {
    desktop::Settings s;
    s.Lang = lang;
    s.Theme = theme;
    ASSERT_TRUE(desktop::SaveSettings(fake.host, s));
    main = std::thread([this, &distro] {
      code = Main(platform, {fake.host, distro, machine, client, std::chrono::milliseconds(200)});
    });
    for (int i = 0; i < 1000 && platform.view == nullptr && code == -1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(platform.view.load(), nullptr) << "no web view";
    Wait("typeof window.snapshot == 'function' && document.getElementById('status-text')");
  }

  /// Quits through the page if the app still runs; its exit status.
  int Stop() {
    if (main.joinable()) {
      if (code == -1) (void)view().Evaluate("quitApp()");
      main.join();
    }
    return code;
  }
  ~ChromiumApp() { Stop(); }

  webview::ChromiumView& view() { return *platform.view; }
  nlohmann::json Eval(const std::string& expr) {
    auto v = view().Evaluate(expr);
    EXPECT_TRUE(v) << expr << ": " << (v ? "" : v.error().message());
    return v ? *v : nlohmann::json("<failed>");
  }
  std::string Text(const std::string& selector) {
    auto v = Eval("(document.querySelector(" + nlohmann::json(selector).dump() +
                  ") || {}).textContent || ''");
    return v.is_string() ? v.get<std::string>() : "";
  }
  void Click(const std::string& selector) {
    EXPECT_EQ(Eval("(() => { const e = document.querySelector(" + nlohmann::json(selector).dump() +
                   "); if (!e) return false; e.click(); return true; })()"),
              true)
        << selector;
  }
  void Wait(const std::string& expr, std::chrono::milliseconds t = std::chrono::seconds(15)) {
    auto ok = view().WaitFor(expr, t);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
  }
  void Shot(const std::string& name) {
    const std::string dir = VESK_TEST_OUTPUT;
    ASSERT_TRUE(files::MkdirAll(dir));
    EXPECT_TRUE(view().Screenshot(dir + "/" + name + ".png"));
  }
};

}  // namespace vesk::app::testing
