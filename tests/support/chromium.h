// The Linux stand-in for the WebView2 host, for tests: headless Chromium driven over its DevTools
// pipe (fds 3 and 4 of the browser, no network port), with the page and the bindings of the real
// programs. Owns the browser process group and a fresh profile folder, both removed by Destroy.
// The window thread is whichever thread calls Run; a reader thread turns the browser's messages
// into replies and queued work. Extras for tests: Evaluate, Screenshot, Errors.
//
// Use: auto v = ChromiumView::Start(opts); bind; v->SetHTML(page);
//      std::thread ui([&] { v->Run(); });  ... v->Evaluate("document.title") ...
//      v->Terminate(); ui.join(); v->Destroy();
// The browser is /usr/bin/chromium or $VESK_CHROMIUM, started with flags that keep it off the
// network (no background, sync, component or QUIC traffic; a fresh --user-data-dir).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/fd.h"
#include "webview/webview.h"

namespace vesk::webview {

class ChromiumView final : public WebView {
 public:
  /// Starts the browser and opens one page of the options' size; nothing when that fails.
  static std::unique_ptr<ChromiumView> Start(const Options& opts);
  ~ChromiumView() override;

  void* Window() override { return nullptr; }
  void Bind(const std::string& name, Binding fn) override;
  void Init(const std::string& script) override;
  void SetHTML(const std::string& html) override;
  void Run() override;
  void Dispatch(std::function<void()> fn) override;
  void Eval(const std::string& script) override;
  void Terminate() override;
  void Destroy() override;

  /// The value of a page expression (promises awaited); a thrown exception is an error. Blocks:
  /// call it from any thread but the window thread.
  [[nodiscard]] Result<nlohmann::json> Evaluate(
      const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Evaluates until the expression is truthy; fails after the timeout.
  [[nodiscard]] Status WaitFor(const std::string& expression,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// A PNG of the page as shown.
  [[nodiscard]] Status Screenshot(const std::string& path);
  /// Uncaught exceptions of the page, console.error lines and failed Eval scripts, in order.
  std::vector<std::string> Errors();

 private:
  using Reply = std::function<void(Result<nlohmann::json>)>;

  ChromiumView() = default;
  [[nodiscard]] Status Open(const Options& opts);
  /// Sends a DevTools command (to the page unless browser is set) and waits for its result.
  Result<nlohmann::json> Call(const std::string& method, nlohmann::json params,
                              bool browser = false,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
  Status Send(const std::string& method, nlohmann::json params, bool browser, Reply reply);
  void ReadLoop();
  void OnMessage(const nlohmann::json& msg);
  void AddError(std::string text);

  pid_t pid_ = -1;
  Fd sock_;
  std::thread reader_;
  std::string profile_;
  std::string session_;
  bool destroyed_ = false;

  std::mutex write_mu_;
  std::mutex mu_;  // pending_, next_id_, closed_
  std::map<long long, Reply> pending_;
  long long next_id_ = 1;
  bool closed_ = false;

  std::mutex queue_mu_;  // queue_, done_
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  bool done_ = false;

  Bindings bindings_;  // window thread only (and before Run)

  std::mutex errors_mu_;
  std::vector<std::string> errors_;
};

}  // namespace vesk::webview
