// The Chromium host against a real headless browser: promises from bound names, the window
// thread, init scripts across page loads, background work through dispatch and eval.
#include "support/chromium.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "util/files.h"

namespace vesk::webview {
namespace {

using nlohmann::json;

// Fixture owning one headless view per test; the window loop runs on ui_ only after a test calls
// RunWindow, so Bind, Init and SetHTML can be set up before it starts.
class ChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assert here leaves view_ null, and TearDown then does nothing.
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
    view_ = ChromiumView::Start(
        {.dataDir = "/var/run/vesk", .title = "t", .width = 640, .height = 400});
    ASSERT_NE(view_, nullptr);
  }
  void TearDown() override {
    // Tests that destroy the view themselves reset view_, so this cleanup is skipped.
    if (!view_) return;
    // Terminate ends Run so the join below returns, and Errors is read only after the window
    // thread is gone.
    view_->Terminate();
    // Some tests never start the window thread, and others have already joined it.
    if (ui_.joinable()) ui_.join();
    EXPECT_EQ(view_->Errors(), std::vector<std::string>{});
    view_->Destroy();
  }
  void RunWindow() {
    ui_ = std::thread([this] {
      // Kept atomic because it is written here and read by the test thread to check where bindings
      // ran.
      window_thread_ = std::this_thread::get_id();
      view_->Run();
    });
  }
  json Eval(const std::string& expr) {
    auto v = view_->Evaluate(expr);
    EXPECT_TRUE(v) << expr << ": " << v.error().message();
    // A failed evaluation yields a string no expected value matches, instead of dereferencing an
    // error.
    return v ? *v : json("<failed>");
  }

  std::unique_ptr<ChromiumView> view_;
  std::thread ui_;
  std::atomic<std::thread::id> window_thread_;
};

TEST_F(ChromiumTest, BoundNamesResolveAndRejectOnTheWindowThread) {
  std::atomic<std::thread::id> ran_on;
  Bind(*view_, "add", [&](int x, int y) {
    ran_on = std::this_thread::get_id();
    return x + y;
  });
  Bind(*view_, "greet", [](std::string name) -> Result<std::string> {
    if (name.empty()) return Fail(Error("who?"));
    return "привет, " + name;
  });
  view_->SetHTML("<!doctype html><title>b</title><p>bindings</p>");
  RunWindow();
  EXPECT_EQ(Eval("add(2, 3)"), 5);
  EXPECT_EQ(ran_on.load(), window_thread_.load());
  EXPECT_EQ(Eval("greet('Ёжик')"), "привет, Ёжик");
  EXPECT_EQ(Eval("greet('').then(() => 'resolved', e => 'rejected: ' + e.message)"),
            "rejected: who?");
  // A mistyped argument rejects with a reason that begins with "arguments:".
  EXPECT_EQ(Eval("add('x', 1).catch(e => e.message.startsWith('arguments:'))"), true);
  // Many calls in flight settle each their own promise.
  EXPECT_EQ(Eval("Promise.all([1,2,3,4,5].map(i => add(i, i)))"), json({2, 4, 6, 8, 10}));
}

TEST_F(ChromiumTest, InitScriptsAndBindingsSurviveEveryLoad) {
  // Each load runs the init script on a fresh window, so window.seen reads 1 on both pages, not 1
  // then 2.
  view_->Init("window.early = (window.early || 0) + 1;");
  Bind(*view_, "ping", [] { return std::string("pong"); });
  RunWindow();
  for (const char* title : {"one", "two"}) {
    // Once RunWindow has started, the page is changed through Dispatch so SetHTML runs on the
    // window thread.
    view_->Dispatch([this, title] {
      view_->SetHTML(std::string("<title>") + title +
                     "</title><script>window.seen = window.early; ping().then(p => "
                     "document.body.dataset.p = p)</script><body></body>");
    });
    ASSERT_TRUE(view_->WaitFor(std::string("document.title == '") + title +
                               "' && document.body && document.body.dataset.p == 'pong'"));
    EXPECT_EQ(Eval("window.seen"), 1);
  }
}

TEST_F(ChromiumTest, BackgroundWorkReachesThePageThroughDispatch) {
  // Declared before Bind because the binding captures it by reference; each jthread joins its
  // worker when the vector is cleared.
  std::vector<std::jthread> workers;
  Bind(*view_, "begin", [&](std::string what) {
    // Returns at once; the answer comes later from another thread.
    workers.emplace_back([this, what] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      view_->Dispatch([this, what] { view_->Eval("onDone(" + ToJSONText(what + " done") + ")"); });
    });
  });
  view_->SetHTML("<script>window.got = []; function onDone(m) { got.push(m); }</script>");
  RunWindow();
  // The binding returns nothing, so its promise resolves with null.
  EXPECT_EQ(Eval("begin('a').then(v => v)"), nullptr);
  // The binding answers before its own background work has reached the page.
  EXPECT_EQ(Eval("begin('b').then(() => got.includes('b done'))"), false);
  ASSERT_TRUE(view_->WaitFor("got.length == 2"));
  EXPECT_EQ(Eval("got.sort()"), json({"a done", "b done"}));
  // The window loop is stopped first so no binding call can append to workers while it is being
  // cleared.
  view_->Terminate();
  ui_.join();
  workers.clear();
}

// This test tears down by itself because it expects one page error, which TearDown would reject;
// resetting view_ makes TearDown skip.
TEST_F(ChromiumTest, PageErrorsAreReportedAndScreenshotsArePNG) {
  view_->SetHTML("<body style='background:#123'><h1>shot</h1></body>");
  RunWindow();
  ASSERT_TRUE(view_->WaitFor("document.querySelector('h1')"));
  const std::string path = std::string(VESK_TEST_OUTPUT) + "/chromium-host.png";
  ASSERT_TRUE(files::MkdirAll(VESK_TEST_OUTPUT));
  ASSERT_TRUE(view_->Screenshot(path));
  // The file must begin with the standard PNG signature.
  EXPECT_TRUE(files::Read(path).value().starts_with("\x89PNG\r\n\x1a\n"));
  // This failed Evaluate is not expected among Errors; only the thrown 'boom' is, per the checks
  // below.
  EXPECT_FALSE(view_->Evaluate("nosuch.thing"));
  view_->Dispatch([this] { view_->Eval("throw new Error('boom')"); });
  // Polls up to 200 times at 25 ms, about 5 s, for the uncaught error to be recorded.
  for (int i = 0; i < 200 && view_->Errors().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The window thread is stopped and joined before Errors is read, so the count cannot change
  // under the checks.
  view_->Terminate();
  ui_.join();
  ASSERT_EQ(view_->Errors().size(), 1u);
  EXPECT_NE(view_->Errors()[0].find("boom"), std::string::npos);
  view_->Destroy();
  view_.reset();
}

}  // namespace
}  // namespace vesk::webview
