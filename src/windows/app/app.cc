/*
 * Backs the desktop page. Bind exposes functions to the page; slow work runs on threads started by
 * Go, and each thread reports back through Call, which evaluates a page callback on the window
 * thread. A watch loop refreshes state_ under mu_, and snapshot hands the page a copy. tasks_ and
 * the condition variables share tasks_mu_. Shutdown order: BeginShutdown sets quitting and
 * requests stop, Drain waits for the tasks up to a deadline, and the destructor joins whatever
 * remains.
 */
#include "app/app.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/messages.h"
#include "desktop/lang.h"
#include "desktop/text.h"
#include "desktop/winpath.h"

namespace vesk::app {

// signedIn rests only on a stored token here; checkAccount later confirms it or clears it.
App::App(Deps deps, webview::WebView& w, const desktop::Settings& s) : d_(deps), w_(w) {
  state_.theme = s.Theme;
  state_.lang = s.Lang;
  state_.tray = s.Tray;
  state_.email = s.Email;
  state_.signedIn = !s.Token.empty();
  trayOn = s.Tray ? 1 : 0;
}

// The list is swapped out under the lock and joined outside it, because each finishing task locks
// tasks_mu_ to set its flag; joining while holding the lock would deadlock.
App::~App() {
  quitting = 1;
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  wake_.notify_all();
  tasks.clear();  // joins
}

void App::Go(std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  // Finished tasks are joined here so that a long session does not keep their threads.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  // The flag is shared by the thread and its list entry, so erase_if and Drain can test it without
  // joining. It is set under tasks_mu_ so a waiter on ended_ cannot miss the change.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::jthread([this, fn = std::move(fn), done] {
                      fn();
                      std::lock_guard ending(tasks_mu_);
                      *done = true;
                      ended_.notify_all();
                    }),
                    done});
}

// request_stop reaches the token StartDaemon passed on; notifying under tasks_mu_ keeps watch from
// missing the wake between its check and its wait.
void App::BeginShutdown() {
  quitting = 1;
  stop_.request_stop();
  std::lock_guard lock(tasks_mu_);
  wake_.notify_all();
}

// Returns false when some task is still running at the deadline. watch only returns once quitting
// is set, so BeginShutdown must come first.
bool App::Drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(tasks_mu_);
  return ended_.wait_until(lock, deadline, [this] {
    return std::ranges::all_of(tasks_, [](const Task& t) { return t.done->load(); });
  });
}

void App::Bind() {
  using webview::Answer;
  using webview::Bind;
  // RawJSON keeps the key order SnapJSON writes.
  Bind(w_, "snapshot", [this] { return webview::RawJSON{snapshot()}; });
  Bind(w_, "browseProject", [this] { return browseProject(); });
  Bind(w_, "beginUp", [this](std::string folder) { beginUp(folder); });
  Bind(w_, "beginStop", [this](std::string id) { beginStop(id); });
  Bind(w_, "beginRestart", [this](std::string id) { beginRestart(id); });
  Bind(w_, "beginLogs", [this](std::string id) { beginLogs(id); });
  Bind(w_, "beginDeleteImage", [this](std::string name) { beginDeleteImage(name); });
  Bind(w_, "beginDeleteVolume", [this](std::string name) { beginDeleteVolume(name); });
  Bind(w_, "beginCheck", [this] { beginCheck(); });
  Bind(w_, "setTheme", [this](std::string name) { setTheme(name); });
  Bind(w_, "setLang", [this](std::string code) { setLang(code); });
  Bind(w_, "setTray", [this](bool on) { setTray(on); });
  Bind(w_, "quitApp", [this] { quit(); });
  Bind(w_, "launchUninstall", [this] { return launchUninstall(); });
  Bind(w_, "openPort", [this](int port) { return openPort(port); });
  // The account service may take up to 12 seconds: the window thread only starts the request.
  for (const auto& [name, path] :
       {std::pair{"accountLogin", "/api/login"}, std::pair{"accountRegister", "/api/register"}}) {
    // The promise stays open while a worker posts; it settles with accountPost's text: empty on
    // success, the error's message otherwise.
    w_.Bind(name, webview::Later([this, path](Answer answer, std::string email, std::string pw) {
              Go([this, path, answer = std::move(answer), email = std::move(email),
                  pw = std::move(pw)] { answer(webview::Reply(accountPost(path, email, pw))); });
            }));
  }
  w_.Bind("accountLogout", webview::Later([this](Answer answer) {
            Go([this, answer = std::move(answer)] {
              accountLogout();
              answer(std::string("null"));
            });
          }));
}

// Copied under mu_ so the serializing happens outside the lock; tray comes from trayOn, which
// setTray changes before state_.
std::string App::snapshot() {
  Snap copy;
  {
    std::lock_guard lock(mu_);
    copy = state_;
  }
  copy.tray = trayOn.load() == 1;
  return SnapJSON(copy);
}

std::string App::browseProject() {
  return d_.machine.BrowseFolder(w_.Window(), std::string(kBrowseTitle));
}

// The text is quoted as a JSON string, so the text a"b becomes onLogs("a\"b"). Eval is dispatched
// because callers run on worker threads.
void App::Call(const std::string& callback, const std::string& text) {
  std::string script = callback + "(" + webview::ToJSONText(text) + ")";
  w_.Dispatch([this, script = std::move(script)] { w_.Eval(script); });
}

// An empty message means success. On failure the trimmed output is used, or the status error when
// the output is blank.
void App::Action(std::string callback, std::string cwd, std::vector<std::string> args) {
  Go([this, callback = std::move(callback), cwd = std::move(cwd), args = std::move(args)] {
    const desktop::WSLRun run = d_.distro.Linux(cwd, args);
    std::string message;
    if (!run.status) {
      message = desktop::TrimSpace(run.output);
      if (message.empty()) message = run.status.error().message();
    }
    Call(callback, message);
  });
}

void App::beginUp(const std::string& folder) {
  Action("onUpDone", folder, {"up"});
}
void App::beginStop(const std::string& id) {
  Action("onStopDone", "", {"down", "-hash", id});
}
void App::beginRestart(const std::string& id) {
  Action("onRestartDone", "", {"restart", "-hash", id});
}
void App::beginDeleteImage(const std::string& name) {
  Action("onDeleteDone", "", {"image", "delete", "-name", name});
}
void App::beginDeleteVolume(const std::string& name) {
  Action("onDeleteDone", "", {"volume", "delete", "-name", name});
}

// Falls back from output to error text to the localized empty-log text; the language is read under
// mu_.
void App::beginLogs(const std::string& id) {
  Go([this, id] {
    const desktop::WSLRun run = d_.distro.Linux("", {"logs", "-hash", id});
    std::string text = desktop::TrimSpace(run.output);
    if (text.empty() && !run.status) text = run.status.error().message();
    if (text.empty()) {
      std::lock_guard lock(mu_);
      text = EmptyLogText(state_.lang);
    }
    Call("onLogs", text);
  });
}

// veskd doctor itself rather than the client: the check must also explain a daemon that does
// not start, and the app runs as root in the distribution anyway.
void App::beginCheck() {
  Go([this] {
    const desktop::WSLRun run = d_.distro.Veskd({"doctor"});
    std::string text = desktop::TrimSpace(run.output);
    if (text.empty() && !run.status) text = run.status.error().message();
    Call("onCheck", text);
  });
}

// Any name but "light" becomes "dark".
void App::setTheme(const std::string& name) {
  const std::string theme = name == "light" ? "light" : "dark";
  {
    std::lock_guard lock(mu_);
    state_.theme = theme;
  }
  if (window_ != nullptr) window_->SetDarkTitle(theme != "light");
  save();
}

void App::setLang(const std::string& code) {
  {
    std::lock_guard lock(mu_);
    state_.lang = desktop::NormalizeLang(code);
  }
  save();
}

void App::setTray(bool on) {
  // Set first, so a snapshot or save taken meanwhile already sees the new choice.
  trayOn = on ? 1 : 0;
  if (window_ != nullptr) {
    if (on) {
      window_->AddTray();
    } else {
      window_->RemoveTray();
    }
  }
  {
    std::lock_guard lock(mu_);
    state_.tray = on;
  }
  save();
}

// Setting quitting ends the watch loop at its next wake.
void App::quit() {
  quitting = 1;
  wake_.notify_all();
  if (window_ != nullptr) {
    window_->RemoveTray();
    window_->Close();
  }
}

std::string App::openPort(int port) {
  // Only a port the snapshot shows is opened: the page never names the URL itself.
  bool linked = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& c : state_.containers)
      linked = linked || std::find(c.links.begin(), c.links.end(), port) != c.links.end();
  }
  if (!linked) return fmt::format("port {} is not published", port);
  if (auto opened = d_.machine.OpenURL(fmt::format("http://localhost:{}/", port)); !opened) {
    return opened.error().message();
  }
  return "";
}

// Expects VeskUninstall.exe in the executable's folder; returns empty once it has started,
// otherwise the reason.
std::string App::launchUninstall() {
  auto exe = d_.host.env.Executable();
  if (!exe) return exe.error().message();
  const std::string path = desktop::winpath::Join(desktop::winpath::Dir(*exe), "VeskUninstall.exe");
  if (!d_.host.files.Exists(path)) {
    std::lock_guard lock(mu_);
    return NoUninstallerText(state_.lang);
  }
  desktop::Child child;
  child.program = path;
  child.streams = desktop::Streams::kDiscard;
  if (auto started = d_.host.processes.Start(child); !started) return started.error().message();
  return "";
}

void App::save() {
  // Settings are loaded first so that fields this method does not set, such as the account, are
  // written back unchanged.
  desktop::Settings s = desktop::LoadSettings(d_.host);  // keeps the stored account
  {
    std::lock_guard lock(mu_);
    s.Theme = state_.theme;
    s.Lang = state_.lang;
  }
  s.Tray = trayOn.load() == 1;
  s.TraySet = true;
  IgnoreError(desktop::SaveSettings(d_.host, s),
              "the choice holds for this run even when it cannot be saved");
}

// The slow reads run before mu_ is taken, so snapshot is not blocked meanwhile. A start error from
// StartDaemon stays shown while the daemon is down and is cleared once it runs.
void App::refresh() {
  const bool daemon = d_.distro.DaemonRunning();
  const desktop::Inventory inv = d_.distro.ReadInventory();
  const std::string ram = RamText(d_.machine.MemoryStatus());
  const std::string cpu = cpu_.Next(d_.machine.SystemTimes());
  Snap rows;
  FillRows(rows, inv, daemon);
  usage_.Apply(rows, inv, std::chrono::steady_clock::now());
  std::lock_guard lock(mu_);
  state_.containers = std::move(rows.containers);
  state_.images = std::move(rows.images);
  state_.volumes = std::move(rows.volumes);
  state_.networks = std::move(rows.networks);
  state_.daemon = daemon;
  state_.cpu = cpu;
  state_.ram = ram;
  if (daemon) {
    state_.error.clear();
  } else if (!daemonErr_.empty()) {
    state_.error = daemonErr_;
  }
}

// refresh runs without tasks_mu_; the wait ends after d_.period or as soon as quitting is set, and
// the predicate covers spurious wakeups.
void App::watch() {
  while (quitting.load() == 0) {
    refresh();
    std::unique_lock lock(tasks_mu_);
    wake_.wait_for(lock, d_.period, [this] { return quitting.load() != 0; });
  }
}

void App::StartWatch() {
  Go([this] { watch(); });
}

void App::StartDaemon() {
  Go([this] {
    // The stop token lets BeginShutdown interrupt a start still in progress.
    if (auto started = d_.distro.StartDaemon(stop_.get_token()); !started) {
      std::lock_guard lock(mu_);
      daemonErr_ = started.error().message();
    }
  });
}

void App::StartAccountCheck() {
  Go([this] { checkAccount(); });
}

std::string App::accountPost(const std::string& path, const std::string& email,
                             const std::string& password) {
  auto account = d_.account.postAccount(path, email, password);
  if (!account) return account.error().message();
  storeAccount(account->Email, account->Token, true);
  return "";
}

void App::accountLogout() {
  // The result is not checked: the local session is cleared either way.
  d_.account.LogoutAccount(desktop::LoadSettings(d_.host).Token);
  storeAccount("", "", false);
}

void App::storeAccount(const std::string& email, const std::string& token, bool signedIn) {
  // Built from a default Settings, not from the file: email and token come from the arguments,
  // theme and language from state_, tray from trayOn.
  desktop::Settings s;
  {
    std::lock_guard lock(mu_);
    state_.email = email;
    state_.signedIn = signedIn;
    s.Theme = state_.theme;
    s.Lang = state_.lang;
  }
  s.Tray = trayOn.load() == 1;
  s.TraySet = true;
  s.Email = email;
  s.Token = token;
  IgnoreError(desktop::SaveSettings(d_.host, s),
              "the session holds for this run even when it cannot be saved");
}

void App::checkAccount() {
  const std::string token = desktop::LoadSettings(d_.host).Token;
  if (token.empty()) return;
  auto email = d_.account.AccountEmail(token);
  if (email) {
    std::lock_guard lock(mu_);
    state_.email = *email;
    state_.signedIn = true;
  } else if (email.error().message() == "unauthorized") {
    storeAccount("", "", false);
  }
}

}  // namespace vesk::app
