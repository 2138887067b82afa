/*
 * Runs headless Chromium for the web-view tests and talks to it over the DevTools pipe, where each
 * JSON message ends with a NUL byte. Open starts the browser and a reader thread, then attaches
 * one page session. Call and Send number each command and park its reply in pending_. ReadLoop
 * matches each incoming id to its reply, and turns binding calls into work queued for whichever
 * thread runs Run. Destroy closes the browser, reaps it, stops the reader and removes the profile,
 * in that order.
 */
#include "support/chromium.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "util/base64.h"
#include "util/files.h"

// Passed to posix_spawn, so the browser inherits this process's environment.
extern char** environ;

namespace vesk::webview {
namespace {

using json = nlohmann::json;

// What keeps the browser quiet and local: no sandbox helper (tests run as root in namespaces), no
// GPU, and none of the background services that would reach out to the network.
constexpr const char* kFlags[] = {
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-dev-shm-usage",
    "--remote-debugging-pipe",
};

// The name of the page function through which the glue script posts its messages.
constexpr const char* kPost = "__veskPost";

// An empty VESK_CHROMIUM counts as unset.
std::string Browser() {
  const char* env = std::getenv("VESK_CHROMIUM");
  return env != nullptr && *env != '\0' ? env : "/usr/bin/chromium";
}

// Prefers the exception object's description, then the details' text, and falls back to the word
// "exception" when neither is present.
std::string ExceptionText(const json& details) {
  if (details.contains("exception") && details["exception"].contains("description")) {
    return details["exception"]["description"].get<std::string>();
  }
  return details.value("text", std::string("exception"));
}

}  // namespace

std::unique_ptr<WebView> Create(const Options& opts) {
  return ChromiumView::Start(opts);
}

// On failure, Destroy runs on the half-open view: it kills any spawned browser, joins the reader
// and removes the profile before the null result is returned.
std::unique_ptr<ChromiumView> ChromiumView::Start(const Options& opts) {
  std::unique_ptr<ChromiumView> view(new ChromiumView());
  if (!view->Open(opts)) {
    view->Destroy();
    return nullptr;
  }
  return view;
}

ChromiumView::~ChromiumView() {
  Destroy();
}

Status ChromiumView::Open(const Options& opts) {
  const std::string browser = Browser();
  // Checked before any folder is made, so a missing browser fails with its path named and leaves
  // nothing behind.
  if (access(browser.c_str(), X_OK) != 0) return Fail(SysError("access", browser, errno));
  std::string base = opts.dataDir;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  if (auto made = files::MkdirAll(base); !made) return Fail(made.error());
  std::string profile = base + "/chromium-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, which is why it is given the string's writable buffer.
  if (mkdtemp(profile.data()) == nullptr) return Fail(SysError("mkdtemp", profile, errno));
  profile_ = profile;

  int pair[2];
  // One stream socket carries both directions. The child's end becomes both fd 3, where the
  // browser reads commands, and fd 4, where it writes replies under --remote-debugging-pipe.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return Fail(SysError("socketpair", "", errno));
  }
  sock_ = Fd(pair[0]);
  // Above the fds the child gets, so that dup2 onto 3 and 4 always clears close-on-exec.
  Fd child(fcntl(pair[1], F_DUPFD_CLOEXEC, 10));
  // The duplicate now holds the child's end, so the original descriptor can go.
  close(pair[1]);
  if (!child.valid()) return Fail(SysError("fcntl", "", errno));

  // args owns the strings that argv points into, and must outlive posix_spawn.
  std::vector<std::string> args = {browser};
  for (const char* f : kFlags)
    args.emplace_back(f);
  args.push_back("--user-data-dir=" + profile_);
  args.emplace_back("about:blank");
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The browser's standard streams go to /dev/null so its logging stays out of the test output.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, child.get(), 3);
  posix_spawn_file_actions_adddup2(&fa, child.get(), 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that Destroy ends the renderers and helpers along with it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = posix_spawn(&pid_, browser.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    pid_ = -1;
    return Fail(SysError("posix_spawn", browser, rc));
  }
  // Closing the parent's copy of the child end lets recv in ReadLoop see end of file when the
  // browser exits, instead of blocking forever.
  child.reset();
  // Started before the first Call, because only ReadLoop delivers the replies Call waits for.
  reader_ = std::thread([this] { ReadLoop(); });

  // Sent at the browser level because no page session exists yet.
  auto target = Call("Target.createTarget", {{"url", "about:blank"}}, true);
  if (!target) return Fail(Wrap(target.error(), "create page"));
  auto attached =
      Call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}}, true);
  if (!attached) return Fail(Wrap(attached.error(), "attach page"));
  session_ = (*attached)["sessionId"].get<std::string>();
  // Each step waits for its reply, so a failure names the method that failed. The glue script is
  // registered for every new document, so pages loaded later by SetHTML get it too.
  for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
           {"Page.enable", json::object()},
           {"Runtime.enable", json::object()},
           {"Runtime.addBinding", {{"name", kPost}}},
           {"Emulation.setDeviceMetricsOverride",
            {{"width", opts.width},
             {"height", opts.height},
             {"deviceScaleFactor", 1},
             {"mobile", false}}},
           {"Page.addScriptToEvaluateOnNewDocument",
            {{"source", Bindings::Glue("(s) => window.__veskPost(s)")}}},
       }) {
    if (auto r = Call(method, params); !r) return Fail(Wrap(r.error(), method));
  }
  return {};
}

// The id is taken and the reply registered under mu_ before the write, so an answer arriving at
// once finds its entry. write_mu_ keeps two messages from interleaving on the socket, and
// MSG_NOSIGNAL turns a vanished browser into an error instead of SIGPIPE. A reply left registered
// after a failed write is answered "browser closed" when ReadLoop ends.
Status ChromiumView::Send(const std::string& method, json params, bool browser, Reply reply) {
  long long id = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Error("browser closed"));
    id = next_id_++;
    if (reply) pending_[id] = std::move(reply);
  }
  json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!browser) msg["sessionId"] = session_;
  // Invalid UTF-8 in the parameters is replaced instead of making dump throw.
  std::string text = msg.dump(-1, ' ', false, json::error_handler_t::replace);
  text.push_back('\0');
  std::lock_guard lock(write_mu_);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = send(sock_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(SysError("send", method, errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The promise is shared with the reply because the reply can still fire after Call has timed out
// and returned. Setting a promise whose future is gone is harmless.
Result<json> ChromiumView::Call(const std::string& method, json params, bool browser,
                                std::chrono::milliseconds timeout) {
  auto done = std::make_shared<std::promise<Result<json>>>();
  auto future = done->get_future();
  if (auto sent = Send(method, std::move(params), browser,
                       [done](Result<json> r) { done->set_value(std::move(r)); });
      !sent) {
    return Fail(sent.error());
  }
  if (future.wait_for(timeout) != std::future_status::ready) {
    return Fail(Errorf("{}: no answer from the browser", method));
  }
  return future.get();
}

// A single recv may carry part of a message or several, so bytes gather in buf and are split at
// each NUL. Parsing does not throw; text that is not JSON, or not an object, is skipped.
void ChromiumView::ReadLoop() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    const ssize_t n = recv(sock_.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = buf.find('\0')) != std::string::npos) {
      json msg = json::parse(std::string_view(buf).substr(0, end), nullptr, false);
      buf.erase(0, end + 1);
      if (msg.is_object()) OnMessage(msg);
    }
  }
  // After end of file, closed_ makes later Sends fail, and each waiting reply gets "browser
  // closed". The replies run outside mu_ because they may take other locks. Terminate then lets
  // Run return once the browser is gone.
  std::map<long long, Reply> orphans;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    orphans.swap(pending_);
  }
  for (auto& [id, reply] : orphans)
    reply(Fail(Error("browser closed")));
  Terminate();
}

// Messages with an id are replies and the rest are events. A reply whose id is not pending, such
// as one for a Send made without a reply, is dropped.
void ChromiumView::OnMessage(const json& msg) {
  if (msg.contains("id")) {
    Reply reply;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(msg["id"].get<long long>());
      if (it == pending_.end()) return;
      reply = std::move(it->second);
      pending_.erase(it);
    }
    if (msg.contains("error")) {
      reply(Fail(Error(msg["error"].value("message", std::string("error")))));
    } else {
      reply(msg.value("result", json::object()));
    }
    return;
  }
  const std::string method = msg.value("method", std::string());
  const json params = msg.value("params", json::object());
  if (method == "Runtime.bindingCalled" && params.value("name", std::string()) == kPost) {
    // The binding is handled on the window thread. Its answer script is queued back there too, so
    // bindings_ is only touched by that thread.
    Dispatch([this, payload = params.value("payload", std::string())] {
      (void)bindings_.Handle(payload, [this](std::string settle) {
        Dispatch([this, settle = std::move(settle)] { Eval(settle); });
      });
    });
  } else if (method == "Runtime.exceptionThrown") {
    AddError(ExceptionText(params["exceptionDetails"]));
  } else if (method == "Runtime.consoleAPICalled" &&
             params.value("type", std::string()) == "error") {
    std::string line;
    for (const auto& arg : params.value("args", json::array())) {
      if (!line.empty()) line += ' ';
      // A value is written as JSON, so a string keeps its quotes; otherwise its description is
      // used.
      line += arg.contains("value") ? arg["value"].dump() : arg.value("description", std::string());
    }
    AddError("console.error: " + line);
  }
}

void ChromiumView::AddError(std::string text) {
  std::lock_guard lock(errors_mu_);
  errors_.push_back(std::move(text));
}

// Returns a copy, so callers can read it while the reader thread keeps adding.
std::vector<std::string> ChromiumView::Errors() {
  std::lock_guard lock(errors_mu_);
  return errors_;
}

// Init covers documents loaded later and Eval covers the page already open.
void ChromiumView::Bind(const std::string& name, Binding fn) {
  bindings_.Add(name, std::move(fn));
  const std::string stub = Bindings::Stub(name);
  Init(stub);
  Eval(stub);
}

void ChromiumView::Init(const std::string& script) {
  if (auto r = Call("Page.addScriptToEvaluateOnNewDocument", {{"source", script}}); !r) {
    AddError("init script: " + r.error().message());
  }
}

void ChromiumView::SetHTML(const std::string& html) {
  // Base64 spares escaping the HTML inside the URL.
  const std::string url = "data:text/html;charset=utf-8;base64," + Base64Encode(html);
  if (auto r = Call("Page.navigate", {{"url", url}}); !r) {
    AddError("set HTML: " + r.error().message());
  }
}

// Unlike Evaluate, this does not wait for the result, so it can run on the window thread without
// blocking it.
void ChromiumView::Eval(const std::string& script) {
  // A script that meets a page being replaced is dropped, as WebView2 drops it; only scripts
  // that ran and threw count as errors.
  auto sent = Send("Runtime.evaluate", {{"expression", script}}, false, [this](Result<json> r) {
    if (r && r->contains("exceptionDetails")) {
      AddError("eval: " + ExceptionText((*r)["exceptionDetails"]));
    }
  });
  if (!sent) AddError("eval: " + sent.error().message());
}

// done_ is checked before the queue, so after Terminate any work still queued is dropped.
void ChromiumView::Run() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [this] { return done_ || !queue_.empty(); });
      if (done_) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

void ChromiumView::Dispatch(std::function<void()> fn) {
  {
    std::lock_guard lock(queue_mu_);
    queue_.push_back(std::move(fn));
  }
  queue_cv_.notify_one();
}

// done_ is never cleared, so a Run started after Terminate returns at once.
void ChromiumView::Terminate() {
  {
    std::lock_guard lock(queue_mu_);
    done_ = true;
  }
  queue_cv_.notify_all();
}

// A result with no value field, such as undefined, comes back as JSON null.
Result<json> ChromiumView::Evaluate(const std::string& expression,
                                    std::chrono::milliseconds timeout) {
  auto r = Call("Runtime.evaluate",
                {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
                false, timeout);
  if (!r) return Fail(r.error());
  if (r->contains("exceptionDetails")) return Fail(Error(ExceptionText((*r)["exceptionDetails"])));
  const json& result = (*r)["result"];
  return result.contains("value") ? result["value"] : json(nullptr);
}

// The expression is wrapped in !! so any truthy value counts. It is polled every 25 ms, and last
// keeps the latest value or error for the failure message.
Status ChromiumView::WaitFor(const std::string& expression, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last = "false";
  while (std::chrono::steady_clock::now() < deadline) {
    auto v = Evaluate("!!(" + expression + ")");
    if (v && *v == true) return {};
    last = v ? v->dump() : v.error().message();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return Fail(Errorf("waiting for {}: still {}", expression, last));
}

Status ChromiumView::Screenshot(const std::string& path) {
  auto r = Call("Page.captureScreenshot", {{"format", "png"}});
  if (!r) return Fail(Wrap(r.error(), "screenshot"));
  auto png = Base64Decode((*r).value("data", std::string()));
  if (!png) return Fail(Error("screenshot: not Base64"));
  return files::Write(path, *png);
}

// destroyed_ makes a second call, such as the destructor's, do nothing. After Browser.close (up to
// 2 s), exit is polled up to 300 times 10 ms. The group is killed either way for leftover helpers.
// shutdown wakes the reader's recv so the join cannot hang, and the profile goes last, once
// nothing writes into it.
void ChromiumView::Destroy() {
  if (destroyed_) return;
  destroyed_ = true;
  Terminate();
  if (pid_ > 0) {
    // A browser that closes itself reaps its helpers; killing the group is for one that hangs.
    bool exited = false;
    if (sock_.valid() && Call("Browser.close", json::object(), true, std::chrono::seconds(2))) {
      for (int i = 0; i < 300 && !exited; ++i) {
        exited = waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    kill(-pid_, SIGKILL);
    if (!exited) {
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }
  if (sock_.valid()) shutdown(sock_.get(), SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  sock_.reset();
  if (!profile_.empty()) (void)files::RemoveAll(profile_);
}

}  // namespace vesk::webview
