// The web view host: one native window showing one HTML page whose script can call C++ functions
// by name. Owns the window, its message loop (the window thread) and the browser it hosts.
// Create() makes the platform's host (WebView2 on Windows); tests on Linux use ChromiumView
// (tests/support/chromium.h), which drives the same page and the same bindings in headless
// Chromium over the DevTools pipe. Needs only util.
//
// The Windows host (webview_windows.cc) reaches the runtime through self-declared COM interfaces
// (webview2_abi.h, whose comment gives the sources of truth) and loads it only from the folder its
// installer registered. The page is loaded once the runtime has confirmed every start script (or
// after a limit); a page call runs as queued work after the runtime's message event has returned
// (a bound function may open a modal dialog); every handler given to the runtime holds the host's
// state by a counted reference; work for the window thread goes through one locked queue that
// Destroy closes and empties; the browser's own keys are off, only loads the host starts go
// through and new windows are refused.
//
// Use: auto w = webview::Create(opts); if (!w) { show a message; exit 1; }
//      webview::Bind(*w, "name", [](std::string a, int b) -> Result<std::string> {...});
//      w->SetHTML(page); w->Run(); w->Destroy();
// The page calls `name(a, b)` and gets a promise. A bound function runs on the window thread and
// must return at once; background work reaches the page only as w->Dispatch([&]{ w->Eval(js); }).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "webview/bind.h"

namespace vesk::webview {

struct Options {
  std::string dataDir;  // the browser's user-data folder; must be writable
  std::string title;
  int width = 800;
  int height = 600;
  bool center = true;
  bool focus = true;          // the window takes the keyboard focus when shown
  bool devTools = false;      // developer tools
  bool contextMenus = false;  // the browser's default context menus
};

class WebView {
 public:
  virtual ~WebView() = default;
  /// The native top-level window (an HWND on Windows); nullptr where there is none.
  virtual void* Window() = 0;
  /// Makes `name` a global function of the page returning a promise, now and on every load.
  virtual void Bind(const std::string& name, Binding fn) = 0;
  /// Runs the script at the start of every page load, before the page's own scripts.
  virtual void Init(const std::string& script) = 0;
  /// Loads the page from a string.
  virtual void SetHTML(const std::string& html) = 0;
  /// The message loop, on the window thread; returns after Terminate or when the window closes.
  virtual void Run() = 0;
  /// From any thread: queues fn to run on the window thread.
  virtual void Dispatch(std::function<void()> fn) = 0;
  /// Runs script in the page; only on the window thread.
  virtual void Eval(const std::string& script) = 0;
  /// Ends Run; from any thread.
  virtual void Terminate() = 0;
  /// Closes the window and the browser; call it on every way out after a successful Create.
  virtual void Destroy() = 0;
};

/// The platform's web view, or nothing when none can be made (no runtime, no window).
std::unique_ptr<WebView> Create(const Options& opts);

/// Binds a typed C++ function: see Typed in bind.h.
template <typename F>
void Bind(WebView& w, const std::string& name, F fn) {
  w.Bind(name, Typed(std::move(fn)));
}

}  // namespace vesk::webview
