// VeskApp's state and behaviour behind its page: the snapshot under `mu`, the bound functions,
// the 3-second refresh, the user actions on background tasks answered through page callbacks,
// the theme/language/tray settings and the account. Owns its background tasks (joined when the
// app goes away) and the previous processor sample (touched only by the refresh loop).
// `quitting` and `trayOn` are atomic flags read without `mu`.
// After the window closes, the daemon start stops waiting, the daemon is stopped (main.h), and
// tasks still running 2 s after the close are abandoned by ending the process, so that the
// single-instance mutex is free. The settings panel's host check runs `veskd doctor` as root in
// the distribution, so it also explains a daemon that does not start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/seams.h"
#include "app/snapshot.h"
#include "desktop/account.h"
#include "desktop/host.h"
#include "desktop/settings.h"
#include "desktop/wsl.h"
#include "webview/webview.h"

namespace vesk::app {

struct Deps {
  desktop::Host& host;  // settings.json, the uninstaller's file and start
  Distro& distro;
  Machine& machine;
  desktop::AccountClient& account;
  std::chrono::milliseconds period = std::chrono::seconds(3);
  /// How long after the window has closed the background tasks may take to end; the process
  /// ends then whatever still runs, so that it does not keep the single-instance mutex.
  std::chrono::milliseconds quitGrace = std::chrono::seconds(2);
};

class App {
 public:
  /// state from the settings: theme, lang, tray, email, signedIn = a token is stored.
  App(Deps deps, webview::WebView& w, const desktop::Settings& s);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void SetWindow(Window& window) { window_ = &window; }
  /// Binds the page's functions into the web view.
  void Bind();
  /// checkAccount in the background.
  void StartAccountCheck();
  /// watch, and the one daemon start, in the background.
  void StartWatch();
  void StartDaemon();
  /// After the window has closed: no more refreshes, the daemon start stops waiting.
  void BeginShutdown();
  /// Waits until every background task has ended or the deadline has passed; true when none is
  /// left. A task still running then is abandoned (the process ends under it).
  bool Drain(std::chrono::steady_clock::time_point deadline);

  // The bound functions, on the window thread.
  std::string snapshot();
  std::string browseProject();
  void beginUp(const std::string& folder);
  void beginStop(const std::string& id);
  /// `vesk restart`: a running container is stopped and its project started again, an ended
  /// one's project is started again.
  void beginRestart(const std::string& id);
  void beginLogs(const std::string& id);
  void beginDeleteImage(const std::string& name);
  void beginDeleteVolume(const std::string& name);
  /// The host report of `veskd doctor`, answered through onCheck.
  void beginCheck();
  void setTheme(const std::string& name);
  void setLang(const std::string& code);
  void setTray(bool on);
  void quit();
  std::string launchUninstall();
  /// Opens http://localhost:PORT/ in the default browser when a container of the snapshot links
  /// that port; "" or the reason it did not.
  std::string openPort(int port);

  void refresh();
  /// With a stored token: the service's answer signs the user in, "unauthorized" signs out.
  void checkAccount();
  std::atomic<std::int32_t> quitting{0};
  std::atomic<std::int32_t> trayOn{0};

 private:
  using Run = std::function<desktop::WSLRun()>;
  /// Runs fn on a task of its own, joined when the app goes away.
  void Go(std::function<void()> fn);
  void watch();
  /// Runs the Linux command in the background and answers callback with its message.
  void Action(std::string callback, std::string cwd, std::vector<std::string> args);
  /// Hands "callback(<text as a JSON string>)" to the window thread.
  void Call(const std::string& callback, const std::string& text);
  void save();
  std::string accountPost(const std::string& path, const std::string& email,
                          const std::string& password);
  void accountLogout();
  void storeAccount(const std::string& email, const std::string& token, bool signedIn);

  Deps d_;
  webview::WebView& w_;
  Window* window_ = nullptr;

  std::mutex mu_;  // state_, daemonErr_
  Snap state_;
  std::string daemonErr_;

  CpuSampler cpu_;      // refresh loop only
  UsageSampler usage_;  // refresh loop only

  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;  // tasks_; also the watch loop's sleep
  std::condition_variable wake_;
  std::condition_variable ended_;  // a task has ended
  std::vector<Task> tasks_;
  std::stop_source stop_;  // requested by BeginShutdown
};

}  // namespace vesk::app
