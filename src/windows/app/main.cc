#include "app/main.h"

#include "app/messages.h"
#include "desktop/lang.h"
#include "desktop/settings.h"
#include "desktop/winpath.h"

namespace vesk::app {

int Main(Platform& platform, const Deps& deps) {
  const std::string lang = desktop::NormalizeLang(desktop::LoadSettings(deps.host).Lang);
  if (platform.AlreadyRunning()) {
    platform.messageBox(AlreadyRunningText(lang));
    return 0;
  }
  if (!deps.distro.Ready()) {
    platform.messageBox(NotInstalledText(lang));
    return 1;
  }
  const std::string data = desktop::winpath::Join(desktop::appDir(deps.host), "app-webview");
  IgnoreError(deps.host.files.MkdirAll(data), "the web view reports a folder it cannot use");
  // Declared before the app, so that it outlives the app's background tasks.
  std::unique_ptr<webview::WebView> view = platform.CreateView({.dataDir = data,
                                                                .title = "Vesk",
                                                                .width = 1100,
                                                                .height = 720,
                                                                .center = true,
                                                                .focus = true,
                                                                .devTools = false,
                                                                .contextMenus = false});
  if (!view) {
    platform.messageBox(NoWebViewText(lang));
    return 1;
  }
  const desktop::Settings settings = desktop::LoadSettings(deps.host);
  {
    App app(deps, *view, settings);
    Window& window = platform.Plumb(*view, app);
    app.SetWindow(window);
    window.SetDarkTitle(settings.Theme != "light");
    if (app.trayOn.load() == 1) window.AddTray();
    app.Bind();
    app.StartAccountCheck();
    view->SetHTML(std::string(PageHTML()));
    app.StartWatch();
    app.StartDaemon();
    view->Run();
    // The window is gone: from here the process only winds down, within quitGrace of this point
    // apart from the daemon's stop, so that a new start does not find it still running.
    const auto closed = std::chrono::steady_clock::now();
    app.BeginShutdown();
    IgnoreError(deps.distro.StopDaemon(), "the app is closing; nothing is left to tell");
    window.RemoveTray();
    if (!app.Drain(closed + deps.quitGrace)) platform.Abandon();
    view->Destroy();
  }
  return 0;
}

}  // namespace vesk::app
