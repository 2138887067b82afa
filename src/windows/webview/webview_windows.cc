// The WebView2 host: one top-level window, the runtime's controller filling its client area, the
// message loop as the window thread. Callbacks of the runtime arrive through that loop.
//
// Every handler given to the runtime holds the host's state (Core) by a counted reference, so a
// callback that arrives late (after a creation that gave up, or after Destroy) finds live state
// and does nothing, never a dead frame or a freed object. Work for the window thread goes through
// one locked queue whose window message is only a wake-up; Destroy closes the queue and frees
// what it still holds.
#include <windows.h>
// windows.h is lean here: COM's apartment and allocator come from objbase.h.
#include <objbase.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "util/wide.h"
#include "webview/webview.h"
#include "webview/webview2_abi.h"

namespace vesk::webview {
namespace {

using win::U;
using win::W;

// {00000000-0000-0000-c000-000000000046}
constexpr GUID kIIDUnknown = {0, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr UINT kWake = WM_APP + 0x100;  // the dispatch queue has work
constexpr const wchar_t* kClass = L"VeskWebView";
// The runtime answers through this thread's messages; a minute is far beyond a cold start.
constexpr ULONGLONG kCreateLimitMs = 60000;
// Registering a start script takes milliseconds; the page is loaded anyway after this long.
constexpr ULONGLONG kScriptsLimitMs = 10000;

/// A COM object with IUnknown and one Invoke, calling a C++ function.
template <typename... A>
class Callback {
 public:
  static abi::Handler* Make(const GUID& iid, std::function<HRESULT(A...)> fn) {
    return reinterpret_cast<abi::Handler*>(new Callback(iid, std::move(fn)));
  }

 private:
  struct Vtbl {
    abi::UnknownVtbl unknown;
    HRESULT(STDMETHODCALLTYPE* Invoke)(Callback* self, A... args);
  };

  Callback(const GUID& iid, std::function<HRESULT(A...)> fn) : iid_(iid), fn_(std::move(fn)) {}

  static HRESULT STDMETHODCALLTYPE QueryInterface(abi::Unknown* u, REFIID iid, void** out) {
    auto* self = reinterpret_cast<Callback*>(u);
    if (IsEqualIID(iid, kIIDUnknown) || IsEqualIID(iid, self->iid_)) {
      self->refs_.fetch_add(1);
      *out = self;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE AddRef(abi::Unknown* u) {
    return reinterpret_cast<Callback*>(u)->refs_.fetch_add(1) + 1;
  }
  static ULONG STDMETHODCALLTYPE Release(abi::Unknown* u) {
    auto* self = reinterpret_cast<Callback*>(u);
    const ULONG left = self->refs_.fetch_sub(1) - 1;
    if (left == 0) delete self;
    return left;
  }
  static HRESULT STDMETHODCALLTYPE Invoke(Callback* self, A... args) { return self->fn_(args...); }

  static constexpr Vtbl kVtbl = {{QueryInterface, AddRef, Release}, Invoke};
  const Vtbl* vtbl_ = &kVtbl;  // first: the object's address is its interface pointer
  std::atomic<ULONG> refs_{1};
  GUID iid_;
  std::function<HRESULT(A...)> fn_;
};

// Every interface's table starts with IUnknown's three methods.
template <typename T>
void Release(T*& p) {
  if (p != nullptr) {
    auto* u = reinterpret_cast<abi::Unknown*>(p);
    u->vtbl->Release(u);
  }
  p = nullptr;
}
template <typename T>
void AddRef(T* p) {
  auto* u = reinterpret_cast<abi::Unknown*>(p);
  u->vtbl->AddRef(u);
}

/// Runs this thread's messages until done() holds or the limit passes. A quit request ends the
/// wait and is put back for the message loop; false then.
template <typename F>
bool PumpUntil(F done, ULONGLONG limitMs) {
  const ULONGLONG deadline = GetTickCount64() + limitMs;
  while (!done()) {
    if (GetTickCount64() >= deadline) return true;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(msg.wParam));
        return false;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      if (done()) return true;
    }
    MsgWaitForMultipleObjectsEx(0, nullptr, 50, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
  return true;
}

/// The host's state, shared with every handler the runtime holds. Everything but the dispatch
/// queue is touched on the window thread only.
class Core : public std::enable_shared_from_this<Core> {
 public:
  HWND hwnd = nullptr;
  DWORD thread = 0;
  abi::Controller* controller = nullptr;
  abi::WebView* webview = nullptr;
  bool failed = false;     // the environment or the controller could not be made
  bool abandoned = false;  // creation gave up waiting: a late controller is closed at once
  int scriptsPending = 0;  // start-script registrations not yet confirmed
  int ownNavigations = 0;  // page loads this host started and the runtime has not yet begun
  Bindings bindings;
  abi::Token messageToken, navigationToken, newWindowToken;

  /// From any thread.
  void Dispatch(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    if (closed_ || wake_ == nullptr) {
      lock.unlock();
      fn = nullptr;  // the loop is over: nothing runs any more, and nothing is kept
      return;
    }
    queue_.push_back(std::move(fn));
    // One wake-up per batch: the drain takes everything queued so far. The window cannot go
    // away meanwhile: CloseQueue takes this lock before the window is destroyed. A wake-up that
    // could not be posted is tried again by the next call.
    if (!wakePosted_) wakePosted_ = PostMessageW(wake_, kWake, 0, 0) != FALSE;
  }

  /// Runs what was queued, on the window thread.
  void Drain() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mu_);
      wakePosted_ = false;
      batch.swap(queue_);
    }
    for (auto& fn : batch)
      fn();
  }

  /// Opens the queue once the window exists.
  void OpenQueue(HWND window) {
    std::lock_guard lock(mu_);
    wake_ = window;
  }

  /// Ends the queue for good; queued work is dropped (freed, never run).
  void CloseQueue() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mu_);
    closed_ = true;
    wake_ = nullptr;
    dropped.swap(queue_);
  }

  void Eval(const std::string& script) {
    if (webview == nullptr) return;
    webview->vtbl->ExecuteScript(webview, W(script).c_str(), nullptr);
  }

  void Init(const std::string& script) {
    if (webview == nullptr) return;
    abi::Handler* done = Callback<HRESULT, LPCWSTR>::Make(
        abi::kIIDAddScriptCompleted, [core = shared_from_this()](HRESULT, LPCWSTR) {
          --core->scriptsPending;
          return S_OK;
        });
    ++scriptsPending;
    if (FAILED(
            webview->vtbl->AddScriptToExecuteOnDocumentCreated(webview, W(script).c_str(), done))) {
      --scriptsPending;  // refused at once: no confirmation will come
    }
    Release(done);
  }

  /// A page message: the call runs after the runtime's event has returned (a bound function may
  /// open a modal dialog, which must not happen inside the runtime's own event).
  void OnMessage(std::string message) {
    Dispatch([core = shared_from_this(), message = std::move(message)] {
      (void)core->bindings.Handle(message, [core](std::string settle) {
        core->Dispatch([core, settle = std::move(settle)] { core->Eval(settle); });
      });
    });
  }

  void Resize() {
    if (controller == nullptr || hwnd == nullptr) return;
    RECT r;
    GetClientRect(hwnd, &r);
    controller->vtbl->put_Bounds(controller, r);
  }

 private:
  std::mutex mu_;  // closed_, wake_, wakePosted_, queue_
  bool closed_ = false;
  bool wakePosted_ = false;
  HWND wake_ = nullptr;
  std::deque<std::function<void()>> queue_;
};

class WebView2 final : public WebView {
 public:
  WebView2() : core_(std::make_shared<Core>()) {}
  ~WebView2() override { Destroy(); }

  bool Open(const Options& opts) {
    Core& c = *core_;
    c.thread = GetCurrentThreadId();
    (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WndProc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kClass;
    RegisterClassExW(&wc);
    // The programs are per-monitor DPI aware, so sizes are physical pixels: the page's size in
    // 96-DPI units is scaled to the screen the window opens on, and WM_DPICHANGED rescales it.
    const int dpi = static_cast<int>(GetDpiForSystem());
    const int width = MulDiv(opts.width, dpi, USER_DEFAULT_SCREEN_DPI);
    const int height = MulDiv(opts.height, dpi, USER_DEFAULT_SCREEN_DPI);
    int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
    if (opts.center) {
      x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
      y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    }
    c.hwnd = CreateWindowExW(0, kClass, W(opts.title).c_str(), WS_OVERLAPPEDWINDOW, x, y, width,
                             height, nullptr, nullptr, inst, &c);
    if (c.hwnd == nullptr) return false;
    c.OpenQueue(c.hwnd);
    ShowWindow(c.hwnd, SW_SHOW);
    UpdateWindow(c.hwnd);
    if (opts.focus) SetFocus(c.hwnd);

    if (!CreateController(opts)) return false;
    if (FAILED(c.controller->vtbl->get_CoreWebView2(c.controller, &c.webview)) ||
        c.webview == nullptr) {
      return false;
    }
    Configure(opts);
    c.Resize();
    c.controller->vtbl->put_IsVisible(c.controller, TRUE);
    if (opts.focus) c.controller->vtbl->MoveFocus(c.controller, 0);
    c.Init(Bindings::Glue("(s) => window.chrome.webview.postMessage(s)"));
    return true;
  }

  void* Window() override { return core_->hwnd; }

  void Bind(const std::string& name, Binding fn) override {
    core_->bindings.Add(name, std::move(fn));
    const std::string stub = Bindings::Stub(name);
    core_->Init(stub);
    core_->Eval(stub);
  }
  void Init(const std::string& script) override { core_->Init(script); }
  void SetHTML(const std::string& html) override {
    Core& c = *core_;
    if (c.webview == nullptr) return;
    // The page's first document must find every start script (the binding glue, the stubs, the
    // caller's own): the runtime applies a script only to documents created after it confirmed
    // the registration.
    auto core = core_;
    if (!PumpUntil([&core] { return core->scriptsPending <= 0; }, kScriptsLimitMs)) return;
    if (c.webview == nullptr) return;
    ++c.ownNavigations;
    if (FAILED(c.webview->vtbl->NavigateToString(c.webview, W(html).c_str()))) --c.ownNavigations;
  }
  void Eval(const std::string& script) override { core_->Eval(script); }
  void Run() override {
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  void Dispatch(std::function<void()> fn) override { core_->Dispatch(std::move(fn)); }
  void Terminate() override { PostThreadMessageW(core_->thread, WM_QUIT, 0, 0); }
  void Destroy() override {
    if (destroyed_) return;
    destroyed_ = true;
    Core& c = *core_;
    c.CloseQueue();
    if (c.webview != nullptr) {
      c.webview->vtbl->remove_WebMessageReceived(c.webview, c.messageToken);
      c.webview->vtbl->remove_NavigationStarting(c.webview, c.navigationToken);
      c.webview->vtbl->remove_NewWindowRequested(c.webview, c.newWindowToken);
    }
    Release(c.webview);
    if (c.controller != nullptr) c.controller->vtbl->Close(c.controller);
    Release(c.controller);
    if (c.hwnd != nullptr && IsWindow(c.hwnd)) {
      // Closed by its owner, not by the user: no quit request is left behind for whatever loop
      // runs next (a message box about the failure would end at once).
      RemovePropW(c.hwnd, kClass);
      DestroyWindow(c.hwnd);
    }
    c.hwnd = nullptr;
  }

 private:
  // Environment, then controller, each answered through the message loop. The handlers hold the
  // state: when this gives up, a late answer finds `abandoned` and lets its controller go.
  bool CreateController(const Options& opts) {
    auto core = core_;
    abi::Handler* controllerDone = Callback<HRESULT, abi::Controller*>::Make(
        abi::kIIDControllerCompleted, [core](HRESULT hr, abi::Controller* c) {
          if (FAILED(hr) || c == nullptr) {
            core->failed = true;
            return S_OK;
          }
          if (core->abandoned || core->controller != nullptr) {
            c->vtbl->Close(c);
            return S_OK;
          }
          AddRef(c);
          core->controller = c;
          return S_OK;
        });
    // The environment's handler keeps the controller's alive for as long as the runtime keeps it.
    AddRef(controllerDone);
    std::shared_ptr<abi::Handler> next(controllerDone, [](abi::Handler* h) { Release(h); });
    abi::Handler* environmentDone = Callback<HRESULT, abi::Environment*>::Make(
        abi::kIIDEnvironmentCompleted, [core, next](HRESULT hr, abi::Environment* env) {
          if (core->abandoned || core->hwnd == nullptr) return S_OK;
          if (FAILED(hr) || env == nullptr ||
              FAILED(env->vtbl->CreateCoreWebView2Controller(env, core->hwnd, next.get()))) {
            core->failed = true;
          }
          return S_OK;
        });
    const std::wstring data = W(opts.dataDir);
    if (FAILED(abi::CreateEnvironment(data.c_str(), environmentDone))) core->failed = true;
    (void)PumpUntil(
        [&core] { return core->failed || core->controller != nullptr || core->hwnd == nullptr; },
        kCreateLimitMs);
    if (core->controller == nullptr) core->abandoned = true;
    Release(environmentDone);
    Release(controllerDone);
    return core->controller != nullptr;
  }

  // Developer tools, context menus and the browser's own keys off (F5 would reload the page:
  // mid-install that restarts the wizard); the page stays the one this host loaded; no window
  // of its own opens.
  void Configure(const Options& opts) {
    Core& c = *core_;
    abi::Settings* settings = nullptr;
    if (SUCCEEDED(c.webview->vtbl->get_Settings(c.webview, &settings)) && settings != nullptr) {
      settings->vtbl->put_AreDevToolsEnabled(settings, opts.devTools ? TRUE : FALSE);
      settings->vtbl->put_AreDefaultContextMenusEnabled(settings, opts.contextMenus ? TRUE : FALSE);
      abi::Settings3* keys = nullptr;
      if (SUCCEEDED(settings->vtbl->unknown.QueryInterface(
              reinterpret_cast<abi::Unknown*>(settings), abi::kIIDSettings3,
              reinterpret_cast<void**>(&keys))) &&
          keys != nullptr) {
        keys->vtbl->put_AreBrowserAcceleratorKeysEnabled(keys, FALSE);
        Release(keys);
      }
      Release(settings);
    }
    auto core = core_;
    abi::Handler* onMessage = Callback<abi::WebView*, abi::WebMessageArgs*>::Make(
        abi::kIIDWebMessageReceived, [core](abi::WebView*, abi::WebMessageArgs* args) {
          LPWSTR text = nullptr;
          if (SUCCEEDED(args->vtbl->TryGetWebMessageAsString(args, &text)) && text != nullptr) {
            std::string message = U(text);
            CoTaskMemFree(text);
            core->OnMessage(std::move(message));
          }
          return S_OK;
        });
    c.webview->vtbl->add_WebMessageReceived(c.webview, onMessage, &c.messageToken);
    Release(onMessage);
    // Only the loads this host starts go through: a dropped file, a link or a script's reload
    // would replace the page and its bindings.
    abi::Handler* onNavigation = Callback<abi::WebView*, abi::NavigationStartingArgs*>::Make(
        abi::kIIDNavigationStarting, [core](abi::WebView*, abi::NavigationStartingArgs* args) {
          if (core->ownNavigations > 0) {
            --core->ownNavigations;
          } else {
            args->vtbl->put_Cancel(args, TRUE);
          }
          return S_OK;
        });
    c.webview->vtbl->add_NavigationStarting(c.webview, onNavigation, &c.navigationToken);
    Release(onNavigation);
    abi::Handler* onNewWindow = Callback<abi::WebView*, abi::NewWindowArgs*>::Make(
        abi::kIIDNewWindowRequested, [](abi::WebView*, abi::NewWindowArgs* args) {
          args->vtbl->put_Handled(args, TRUE);  // handled without a window: nothing opens
          return S_OK;
        });
    c.webview->vtbl->add_NewWindowRequested(c.webview, onNewWindow, &c.newWindowToken);
    Release(onNewWindow);
  }

  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetPropW(hwnd, kClass, cs->lpCreateParams);
    }
    auto* core = static_cast<Core*>(GetPropW(hwnd, kClass));
    switch (msg) {
      case kWake:
        if (core != nullptr) core->Drain();
        return 0;
      case WM_SIZE:
        if (core != nullptr) core->Resize();
        return 0;
      case WM_DPICHANGED: {
        // Moved to a screen of another scale: take the size Windows suggests for it.
        const auto* r = reinterpret_cast<const RECT*>(lp);
        SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_MOVE:
      case WM_MOVING:
        if (core != nullptr && core->controller != nullptr) {
          core->controller->vtbl->NotifyParentWindowPositionChanged(core->controller);
        }
        break;
      case WM_DESTROY:
        if (core == nullptr) break;  // Destroy's own
        RemovePropW(hwnd, kClass);
        core->CloseQueue();
        core->hwnd = nullptr;
        PostQuitMessage(0);
        return 0;
      default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  std::shared_ptr<Core> core_;
  bool destroyed_ = false;
};

}  // namespace

std::unique_ptr<WebView> Create(const Options& opts) {
  auto view = std::make_unique<WebView2>();
  if (!view->Open(opts)) {
    view->Destroy();
    return nullptr;
  }
  return view;
}

}  // namespace vesk::webview
