// Stand-ins for the app's seams: a web view that records scripts and runs dispatched work when
// the test pumps it, a scripted distribution, machine and window, and an account service.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/main.h"
#include "app/seams.h"
#include "desktop/http.h"
#include "webview/webview.h"

namespace vesk::app::testing {

class FakeView final : public webview::WebView {
 public:
  std::map<std::string, webview::Binding> fns;
  std::vector<std::string> inits;
  std::string html;
  bool ran = false, destroyed = false;
  std::function<void()> onRun;
  std::function<void()> onDestroy;

  void* Window() override { return reinterpret_cast<void*>(0x1234); }
  void Bind(const std::string& name, webview::Binding fn) override { fns[name] = std::move(fn); }
  void Init(const std::string& script) override { inits.push_back(script); }
  void SetHTML(const std::string& h) override { html = h; }
  void Run() override {
    ran = true;
    if (onRun) onRun();
  }
  void Dispatch(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  void Eval(const std::string& script) override { evals_.push_back(script); }
  void Terminate() override {}
  void Destroy() override {
    destroyed = true;
    if (onDestroy) onDestroy();
  }

  /// Calls a bound function as the page would and waits for its answer: the JSON text, or
  /// "ERR: <text>" when it rejects.
  std::string Call(const std::string& name, nlohmann::json args = nlohmann::json::array()) {
    std::string out;
    bool answered = false;
    auto it = fns.find(name);
    if (it == fns.end()) return "ERR: not bound";
    it->second(args, [&](Result<std::string> r) {
      std::lock_guard lock(mu_);
      out = r ? *r : "ERR: " + r.error().message();
      answered = true;
    });
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu_);
        if (answered) return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "ERR: no answer";
  }

  /// Runs dispatched work, as the window thread would, until n scripts were evaluated.
  std::vector<std::string> Evals(std::size_t n) {
    for (int i = 0; i < 500 && evals_.size() < n; ++i) {
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(mu_);
        work.swap(queue_);
      }
      for (auto& fn : work)
        fn();
      if (evals_.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return evals_;
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::string> evals_;  // window thread (the test) only
};

class FakeDistro final : public Distro {
 public:
  struct Ran {
    std::string cwd;
    std::vector<std::string> args;
  };
  bool ready = true;
  std::atomic<bool> running = false;
  std::optional<Error> startError;
  std::function<desktop::WSLRun(const Ran&)> reply = [](const Ran&) {
    return desktop::WSLRun{"", {}};
  };
  desktop::Inventory inventory;

  bool Ready() override { return ready; }
  bool DaemonRunning() override { return running; }
  /// Runs inside StartDaemon when set: a start that takes its time.
  std::function<void(std::stop_token)> starting;
  Status StartDaemon(std::stop_token stop) override {
    {
      std::lock_guard lock(mu_);
      ++starts;
    }
    if (starting) starting(stop);
    std::lock_guard lock(mu_);
    if (startError) return Fail(*startError);
    return {};
  }
  Status StopDaemon() override {
    std::lock_guard lock(mu_);
    ++stops;
    return {};
  }
  desktop::WSLRun Linux(const std::string& cwd, const std::vector<std::string>& args) override {
    Ran r{cwd, args};
    {
      std::lock_guard lock(mu_);
      runs.push_back(r);
    }
    return reply(r);
  }
  /// Recorded with the working folder "veskd", so the runs tell the two programs apart.
  desktop::WSLRun Veskd(const std::vector<std::string>& args) override {
    Ran r{"veskd", args};
    {
      std::lock_guard lock(mu_);
      runs.push_back(r);
    }
    return reply(r);
  }
  desktop::Inventory ReadInventory() override {
    std::lock_guard lock(mu_);
    return inventory;
  }

  std::mutex mu_;
  std::vector<Ran> runs;
  int starts = 0, stops = 0;
};

class FakeMachine final : public Machine {
 public:
  std::optional<Memory> memory = Memory{8ull << 30, 2ull << 30};
  std::deque<std::optional<Times>> times;
  std::string folder;

  std::optional<Memory> MemoryStatus() override { return memory; }
  std::optional<Times> SystemTimes() override {
    std::lock_guard lock(mu_);
    if (times.empty()) {
      // A machine a quarter busy: 400 units pass per reading, 300 of them idle.
      ++ticks_;
      return Times{300 * ticks_, 300 * ticks_, 100 * ticks_};
    }
    auto t = times.front();
    if (times.size() > 1) times.pop_front();
    return t;
  }
  std::string BrowseFolder(void*, const std::string& title) override {
    titles.push_back(title);
    return folder;
  }
  Status OpenURL(const std::string& url) override {
    std::lock_guard lock(mu_);
    opened.push_back(url);
    if (!openFailure.empty()) return Fail(Error(openFailure));
    return {};
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened;
  }
  std::vector<std::string> titles;
  std::vector<std::string> opened;
  std::string openFailure;

 private:
  std::mutex mu_;
  std::uint64_t ticks_ = 0;
};

class FakeWindow final : public Window {
 public:
  std::vector<std::string> calls;
  std::function<void()> onClose;
  void SetDarkTitle(bool dark) override { calls.push_back(dark ? "dark" : "light"); }
  void AddTray() override { calls.push_back("addTray"); }
  void RemoveTray() override { calls.push_back("removeTray"); }
  void Close() override {
    calls.push_back("close");
    if (onClose) onClose();
  }
};

/// The account service: answers from a table keyed by method and path.
class FakeAccount final : public desktop::HttpClient {
 public:
  std::map<std::string, desktop::HttpResponse> replies;  // "POST /api/login" -> reply
  std::vector<desktop::HttpRequest> requests;
  std::mutex mu;
  Result<desktop::HttpResponse> Do(const desktop::HttpRequest& r) override {
    std::lock_guard lock(mu);
    requests.push_back(r);
    const std::string path = r.url.substr(r.url.find("/api/"));
    auto it = replies.find(r.method + " " + path);
    if (it == replies.end()) return Fail(Error("connection refused"));
    return it->second;
  }
};

}  // namespace vesk::app::testing
