// VeskApp's window plumbing on Windows: the single-instance mutex "Local\VeskApp" (held until
// the process ends), the message box, the window icon written to vesk.ico, the dark title bar,
// the replacement window procedure with its tray callbacks and menu, and the tray icon (failures
// noted in tray.log). Process-wide state, touched only on the window thread.
#pragma once

#include <windows.h>

#include <memory>

#include "app/main.h"
#include "desktop/host.h"

namespace vesk::app::win {

class Platform final : public app::Platform {
 public:
  explicit Platform(desktop::Host& host) : host_(host) {}
  bool AlreadyRunning() override;
  void messageBox(const std::string& text) override;
  std::unique_ptr<webview::WebView> CreateView(const webview::Options& opts) override;
  app::Window& Plumb(webview::WebView& view, App& app) override;
  void Abandon() override;

 private:
  desktop::Host& host_;
  std::unique_ptr<app::Window> window_;
};

/// The load figures, the folder dialog and the shell's open of a URL.
class Machine final : public app::Machine {
 public:
  std::optional<Memory> MemoryStatus() override;
  std::optional<Times> SystemTimes() override;
  std::string BrowseFolder(void* owner, const std::string& title) override;
  Status OpenURL(const std::string& url) override;
};

}  // namespace vesk::app::win
