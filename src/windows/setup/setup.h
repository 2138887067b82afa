// VeskSetup, the same on Windows and in the Linux tests: the command line, the payload read from
// the program's embedded assets, the wizard window with its bindings, the check and the install on
// background tasks, and the elevated restart. Holds the wizard state (setupUI) for one window; the
// platform supplies what needs a window system or the shell.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brand/brand.h"
#include "desktop/download.h"
#include "desktop/host.h"
#include "desktop/install.h"
#include "util/error.h"
#include "webview/webview.h"

namespace vesk::setup {

struct Args {
  bool install = false;  // automatic mode: straight to the install step
  std::string dir;
  std::string lang;
};

/// The arguments after the program name, left to right; unknown words and a "--dir" or "--lang"
/// without a value are ignored.
Args parseArgs(const std::vector<std::string>& args);

/// The embedded names, in the order they are loaded.
inline constexpr std::string_view kAssets[] = {"assets/vesk.exe",     "assets/VeskApp.exe",
                                               "assets/vesk-linux",   "assets/veskd-linux",
                                               "assets/bootstrap.sh", "assets/VeskUninstall.exe"};

/// The payload from the embedded assets; "в установщике нет файла %s" names the first missing.
[[nodiscard]] Result<desktop::Files> loadEmbedded(
    const std::function<std::optional<std::string>(std::string_view name)>& find);

/// %LOCALAPPDATA%\Vesk, or the temporary folder's Vesk when the variable is empty.
std::string defaultInstallDir(desktop::Host& host);
/// The parameters of the elevated copy, each value one argument by the Windows rules.
std::string relaunchParams(std::string_view dir, std::string_view lang);
/// The page with every "__LOGO__" replaced by the logo as a data URL.
using brand::withLogo;
/// The start script of automatic mode.
std::string autoScript(std::string_view dir, std::string_view lang);
/// The folder dialog's title in the language.
std::string browseTitle(std::string_view lang);
/// The window's caption in the language.
std::string windowTitle(std::string_view lang);
/// The setup page, embedded at build time.
std::string_view PageHTML();

/// What needs the window system or the shell.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::unique_ptr<webview::WebView> CreateView(const webview::Options& opts) = 0;
  virtual void SetWindowIcon(void* window) = 0;
  virtual std::string BrowseFolder(void* owner, const std::string& title) = 0;
  /// The window's caption.
  virtual void SetTitle(void* window, const std::string& title) = 0;
  /// Starts this program again elevated with the parameters; the refusal is the error. Called on
  /// the window thread with the window as owner, so that the consent prompt comes up in front of
  /// it rather than behind.
  [[nodiscard]] virtual Status RelaunchElevated(void* owner, const std::string& params) = 0;
};

struct Deps {
  desktop::Host& host;
  desktop::HttpGetter& http;
  desktop::RootfsSource rootfs;
};

/// Shows the wizard until "finish" or an elevated restart ends it.
[[nodiscard]] Status runWizard(Platform& platform, Deps& deps, desktop::Files files, bool automatic,
                               std::string dir, std::string lang);

}  // namespace vesk::setup
