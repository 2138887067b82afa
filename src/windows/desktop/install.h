// The install steps: carries out a plan on the machine. Owns the Windows install layout (the
// programs, cache, distro and stage folders in the install folder, the shortcuts, the user Path
// entry) and what goes into the distribution (the Linux programs, packages, the group vesk,
// /etc/wsl.conf and the marker /etc/vesk-distro). Keeps no state between runs: the machine is the
// state, so running the installer again continues an interrupted install.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "desktop/download.h"
#include "desktop/host.h"
#include "util/error.h"

namespace vesk::desktop {

/// The payload carried inside the installer, each a byte string.
struct Files {
  std::string WindowsCLI;   // vesk.exe
  std::string WindowsApp;   // VeskApp.exe
  std::string LinuxCLI;     // stage\vesk, then /usr/local/bin/vesk
  std::string LinuxDaemon;  // stage\veskd, then /usr/local/bin/veskd
  std::string Bootstrap;    // stage\bootstrap.sh
  std::string Icon;         // vesk.ico
  std::string Uninstall;    // VeskUninstall.exe
};

struct Options {
  std::string Dir;  // install folder, a Windows drive path
  desktop::Files Files;
  std::function<void(int percent, const std::string& text)> Progress;  // may be empty
  bool LaunchApp = false;
  std::string Lang;  // shortcut names and settings.json
};

/// "нужны права администратора, чтобы включить подсистему Linux"
extern const Error& ErrNeedAdmin;
/// The subsystem was switched on and Windows must restart before the install can go on.
extern const Error& ErrReboot;

/// What Install reaches beyond the host: the archive's download.
struct Installer {
  Host& host;
  HttpGetter& http;
  RootfsSource rootfs;
};

/// Runs the install steps on the calling thread; the only callbacks are progress reports.
[[nodiscard]] Status Install(Installer& in, std::stop_token stop, const Options& o);

/// Clamps the percentage to 0…100 and calls Progress when there is one.
void report(const Options& o, int percent, std::string_view text);

// The steps, each usable alone.
[[nodiscard]] Status enableWSL(Host& host);
[[nodiscard]] Status importDistro(Host& host, const std::string& dir, const std::string& archive);
/// Writes the Linux programs to dir\stage and returns that folder.
[[nodiscard]] Result<std::string> writeStage(Host& host, const std::string& dir, const Files& f);
[[nodiscard]] Status runStageScript(Host& host, const std::string& stage, std::string_view script);
[[nodiscard]] Status bootstrap(Host& host, const std::string& dir, const Files& f);
[[nodiscard]] Status copyBinaries(Host& host, const std::string& dir, const Files& f);
[[nodiscard]] Status writeWindowsPrograms(Host& host, const std::string& dir, const Files& f);
[[nodiscard]] Status createShortcut(Host& host, const std::string& dir, std::string_view lang);
[[nodiscard]] Status writeLink(Host& host, const std::string& link, const std::string& target,
                               const std::string& workDir, const std::string& icon,
                               const std::string& description);
/// Quotes for a single-quoted PowerShell literal: every ' becomes ''.
std::string psQuote(std::string_view s);
[[nodiscard]] Result<std::string> desktopDir(Host& host);
[[nodiscard]] Status prependUserPath(Host& host, const std::string& dir);
[[nodiscard]] Status rememberLanguage(Host& host, std::string_view lang);
[[nodiscard]] Status launchApp(Host& host, const std::string& dir);

/// The file name of the uninstall shortcut in the language (normalised).
std::string uninstallLinkName(std::string_view lang);
/// The Start-menu folder of the shortcuts, under APPDATA.
std::string startMenuDir(Host& host);

/// The update-only script: copies the staged programs and makes sure of the group vesk.
extern const std::string_view kUpdateScript;

/// HKEY_CURRENT_USER\Environment and its value holding the user's search path.
inline constexpr std::string_view kEnvironmentKey = "Environment";
inline constexpr std::string_view kPathValue = "Path";

}  // namespace vesk::desktop
