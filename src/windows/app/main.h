// VeskApp's start-up and end, the same on Windows and in the Linux tests: settings, the
// single-instance check, the distribution, the web view, the app with its window plumbing, the
// page, the background work, the message loop, then the daemon stop, the tray removal and the
// web view's end. The platform supplies the pieces that need a window system.
#pragma once

#include <memory>

#include "app/app.h"
#include "webview/webview.h"

namespace vesk::app {

class Platform {
 public:
  virtual ~Platform() = default;
  /// Another instance holds the mutex "Local\VeskApp"; otherwise this one now holds it.
  virtual bool AlreadyRunning() = 0;
  /// A message box captioned "Vesk" that waits for the user.
  virtual void messageBox(const std::string& text) = 0;
  virtual std::unique_ptr<webview::WebView> CreateView(const webview::Options& opts) = 0;
  /// Installs the window procedure for the app and sets the window icon; the window plumbing
  /// the app drives from then on.
  virtual Window& Plumb(webview::WebView& view, App& app) = 0;
  /// Ends the process at once with status 0, leaving the background tasks that have not ended
  /// (a wsl.exe run, an account request) to die with it.
  virtual void Abandon() = 0;
};

/// The page, embedded at build time.
std::string_view PageHTML();

/// Runs the app to its end; the process's exit status.
int Main(Platform& platform, const Deps& deps);

}  // namespace vesk::app
