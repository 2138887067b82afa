// The WebView2 host: one top-level window, the runtime's controller filling its client area, the
// message loop as the window thread. Callbacks of the runtime arrive through that loop.
#include <windows.h>
// windows.h is lean here: COM's apartment and allocator come from objbase.h.
#include <objbase.h>

#include <atomic>
#include <functional>
#include <memory>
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
// Posted only by Dispatch; WndProc takes ownership of the function and deletes it after running
// it.
constexpr UINT kDispatch = WM_APP + 0x100;  // lParam: a heap std::function<void()>
constexpr const wchar_t* kClass = L"VeskWebView";

/// A COM object with IUnknown and one Invoke, calling a C++ function.
template <typename... A>
class Callback {
 public:
  // The object starts with one reference, owned by the caller; each Release drops one, and the
  // last deletes it.
  static abi::Handler* Make(const GUID& iid, std::function<HRESULT(A...)> fn) {
    return reinterpret_cast<abi::Handler*>(new Callback(iid, std::move(fn)));
  }

 private:
  struct Vtbl {
    abi::UnknownVtbl unknown;
    HRESULT(STDMETHODCALLTYPE* Invoke)(Callback* self, A... args);
  };

  Callback(const GUID& iid, std::function<HRESULT(A...)> fn) : iid_(iid), fn_(std::move(fn)) {}

  // Answers only IUnknown and the one handler IID it was made for, adding a reference for the
  // pointer it hands out.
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
  // Must stay the first member: the object's address is passed as the interface pointer, so the
  // runtime reads the vtable from offset 0.
  const Vtbl* vtbl_ = &kVtbl;  // first: the object's address is its interface pointer
  std::atomic<ULONG> refs_{1};
  GUID iid_;
  std::function<HRESULT(A...)> fn_;
};

template <typename T>
void Release(T*& p) {
  if (p != nullptr) p->vtbl->unknown.Release(reinterpret_cast<abi::Unknown*>(p));
  p = nullptr;
}
// A Handler's vtable begins with IUnknown's three slots, so Release is read through that prefix.
void Release(abi::Handler*& h) {
  if (h != nullptr) {
    static_cast<const abi::UnknownVtbl*>(h->vtbl)->Release(reinterpret_cast<abi::Unknown*>(h));
  }
  h = nullptr;
}

class WebView2 final : public WebView {
 public:
  ~WebView2() override { Destroy(); }

  bool Open(const Options& opts) {
    // Recorded so Terminate can post WM_QUIT to this thread from any other thread.
    thread_ = GetCurrentThreadId();
    (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WndProc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kClass;
    RegisterClassExW(&wc);
    int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
    // Example: a 1920-pixel-wide screen and width 1200 give x = (1920 - 1200) / 2 = 360.
    if (opts.center) {
      x = (GetSystemMetrics(SM_CXSCREEN) - opts.width) / 2;
      y = (GetSystemMetrics(SM_CYSCREEN) - opts.height) / 2;
    }
    // `this` rides in the create parameters; WndProc stores it on the window at WM_NCCREATE.
    hwnd_ = CreateWindowExW(0, kClass, W(opts.title).c_str(), WS_OVERLAPPEDWINDOW, x, y, opts.width,
                            opts.height, nullptr, nullptr, inst, this);
    if (hwnd_ == nullptr) return false;
    ShowWindow(hwnd_, SW_SHOW);
    UpdateWindow(hwnd_);
    if (opts.focus) SetFocus(hwnd_);

    bool failed = false;
    // Stores the controller or raises `failed`; either ends the wait loop below.
    abi::Handler* controllerDone = Callback<HRESULT, abi::Controller*>::Make(
        abi::kIIDControllerCompleted, [this, &failed](HRESULT hr, abi::Controller* c) {
          if (FAILED(hr) || c == nullptr) {
            failed = true;
            return S_OK;
          }
          // Takes its own reference, which Destroy later releases, since the pointer passed to
          // Invoke is only lent for the call.
          c->vtbl->unknown.AddRef(reinterpret_cast<abi::Unknown*>(c));
          controller_ = c;
          return S_OK;
        });
    // Second step of the chain: once the environment exists, asks it for a controller parented to
    // hwnd_ and answered through controllerDone.
    abi::Handler* environmentDone = Callback<HRESULT, abi::Environment*>::Make(
        abi::kIIDEnvironmentCompleted,
        [this, &failed, controllerDone](HRESULT hr, abi::Environment* env) {
          if (FAILED(hr) || env == nullptr ||
              FAILED(env->vtbl->CreateCoreWebView2Controller(env, hwnd_, controllerDone))) {
            failed = true;
          }
          return S_OK;
        });
    const std::wstring data = W(opts.dataDir);
    // Only starts creation; both callbacks arrive through this thread's message loop.
    if (FAILED(abi::CreateEnvironment(data.c_str(), environmentDone))) failed = true;
    // The runtime answers through this thread's messages; a minute is far beyond a cold start.
    const ULONGLONG deadline = GetTickCount64() + 60000;
    // Pumps messages until a callback sets failed or controller_, or the minute passes; at most
    // 100 ms pass between checks.
    while (!failed && controller_ == nullptr && GetTickCount64() < deadline) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      MsgWaitForMultipleObjectsEx(0, nullptr, 100, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
    // Drops the references Make gave; either handler is deleted when its count reaches zero.
    Release(environmentDone);
    Release(controllerDone);
    if (controller_ == nullptr) return false;
    if (FAILED(controller_->vtbl->get_CoreWebView2(controller_, &webview_)) ||
        webview_ == nullptr) {
      return false;
    }
    abi::Settings* settings = nullptr;
    if (SUCCEEDED(webview_->vtbl->get_Settings(webview_, &settings)) && settings != nullptr) {
      settings->vtbl->put_AreDevToolsEnabled(settings, opts.devTools ? TRUE : FALSE);
      settings->vtbl->put_AreDefaultContextMenusEnabled(settings, opts.contextMenus ? TRUE : FALSE);
      Release(settings);
    }
    // Each page message is passed to Handle; the settle script is posted through Dispatch, so it
    // runs later from the message loop, not inside this event callback.
    abi::Handler* onMessage = Callback<abi::WebView*, abi::WebMessageArgs*>::Make(
        abi::kIIDWebMessageReceived, [this](abi::WebView*, abi::WebMessageArgs* args) {
          LPWSTR text = nullptr;
          if (SUCCEEDED(args->vtbl->TryGetWebMessageAsString(args, &text)) && text != nullptr) {
            const std::string message = U(text);
            // The string was allocated by the runtime; U has already copied it.
            CoTaskMemFree(text);
            (void)bindings_.Handle(message, [this](std::string settle) {
              Dispatch([this, settle = std::move(settle)] { Eval(settle); });
            });
          }
          return S_OK;
        });
    webview_->vtbl->add_WebMessageReceived(webview_, onMessage, &messageToken_);
    // Only the creation reference is dropped here; the object is freed when its count reaches
    // zero.
    Release(onMessage);
    Resize();
    controller_->vtbl->put_IsVisible(controller_, TRUE);
    if (opts.focus) controller_->vtbl->MoveFocus(controller_, 0);
    // Registered for each new document, so every page load gets window.__vesk; the post expression
    // uses the runtime's postMessage, which raises WebMessageReceived.
    Init(Bindings::Glue("(s) => window.chrome.webview.postMessage(s)"));
    return true;
  }

  void* Window() override { return hwnd_; }

  // Init covers documents created later and Eval covers the one already loaded, so the name exists
  // in both.
  void Bind(const std::string& name, Binding fn) override {
    bindings_.Add(name, std::move(fn));
    const std::string stub = Bindings::Stub(name);
    Init(stub);
    Eval(stub);
  }
  void Init(const std::string& script) override {
    // Each of these does nothing until Open has obtained webview_.
    if (webview_ == nullptr) return;
    webview_->vtbl->AddScriptToExecuteOnDocumentCreated(webview_, W(script).c_str(), nullptr);
  }
  void SetHTML(const std::string& html) override {
    if (webview_ == nullptr) return;
    webview_->vtbl->NavigateToString(webview_, W(html).c_str());
  }
  void Eval(const std::string& script) override {
    if (webview_ == nullptr) return;
    webview_->vtbl->ExecuteScript(webview_, W(script).c_str(), nullptr);
  }
  void Run() override {
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  // The function is moved to the heap and its pointer travels in lParam, which lets any thread
  // hand work to the window thread.
  void Dispatch(std::function<void()> fn) override {
    auto* heap = new std::function<void()>(std::move(fn));
    if (hwnd_ == nullptr || !PostMessageW(hwnd_, kDispatch, 0, reinterpret_cast<LPARAM>(heap))) {
      delete heap;  // the window is gone: nothing runs any more
    }
  }
  // Ends Run: GetMessageW returns 0 on WM_QUIT.
  void Terminate() override { PostThreadMessageW(thread_, WM_QUIT, 0, 0); }
  // Runs from both Create's failure path and the destructor; destroyed_ makes the second call do
  // nothing. The handler is removed while webview_ is still held, and the controller is closed
  // before its reference is dropped.
  void Destroy() override {
    if (destroyed_) return;
    destroyed_ = true;
    if (webview_ != nullptr) webview_->vtbl->remove_WebMessageReceived(webview_, messageToken_);
    Release(webview_);
    if (controller_ != nullptr) controller_->vtbl->Close(controller_);
    Release(controller_);
    if (hwnd_ != nullptr && IsWindow(hwnd_)) DestroyWindow(hwnd_);
    hwnd_ = nullptr;
  }

 private:
  void Resize() {
    if (controller_ == nullptr) return;
    RECT r;
    GetClientRect(hwnd_, &r);
    controller_->vtbl->put_Bounds(controller_, r);
  }

  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      // WM_NCCREATE comes before CreateWindowExW returns; earlier messages find no property, hence
      // the null checks on self.
      SetPropW(hwnd, kClass, cs->lpCreateParams);
    }
    auto* self = static_cast<WebView2*>(GetPropW(hwnd, kClass));
    switch (msg) {
      case kDispatch: {
        // Needs no self: the unique_ptr frees the function after it runs.
        std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lp));
        (*fn)();
        return 0;
      }
      case WM_SIZE:
        if (self != nullptr) self->Resize();
        return 0;
      case WM_MOVE:
      case WM_MOVING:
        if (self != nullptr && self->controller_ != nullptr) {
          self->controller_->vtbl->NotifyParentWindowPositionChanged(self->controller_);
        }
        break;
      // Clearing hwnd_ makes Dispatch drop later work and Destroy skip DestroyWindow;
      // PostQuitMessage ends Run.
      case WM_DESTROY:
        RemovePropW(hwnd, kClass);
        if (self != nullptr) self->hwnd_ = nullptr;
        PostQuitMessage(0);
        return 0;
      default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  HWND hwnd_ = nullptr;
  DWORD thread_ = 0;
  abi::Controller* controller_ = nullptr;
  abi::WebView* webview_ = nullptr;
  abi::Token messageToken_;
  Bindings bindings_;
  bool destroyed_ = false;
};

}  // namespace

std::unique_ptr<WebView> Create(const Options& opts) {
  auto view = std::make_unique<WebView2>();
  // On failure the partly built view is torn down at once, and nullptr tells the caller no window
  // exists.
  if (!view->Open(opts)) {
    view->Destroy();
    return nullptr;
  }
  return view;
}

}  // namespace vesk::webview
