// VeskUninstall, the same on Windows and in the Linux tests: the command line, the window with
// its two bindings, the relaunch of a temporary copy (a program cannot delete its own file while
// it runs), the removal on a background task in that copy, and the command that deletes the copy
// after it has exited. Owns VeskUninstall-run.exe and vesk-uninstall-webview in the temporary
// folder (the latter is never removed).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brand/brand.h"
#include "desktop/host.h"
#include "util/error.h"
#include "webview/webview.h"

namespace vesk::uninstall {

inline constexpr std::string_view kCopyName = "VeskUninstall-run.exe";

struct Args {
  bool run = false;  // this start is the removal run of the temporary copy
  std::string dir;
  std::string lang;
};

/// The arguments after the program name; the language falls back to the settings', the folder
/// to the program's own.
Args parseArgs(desktop::Host& host, const std::vector<std::string>& args, const std::string& exe);
/// The program file is the temporary copy.
bool launchedCopy(std::string_view exe);
/// The cmd.exe run that deletes path a moment after this process has exited.
struct SelfDelete {
  std::string program;      // cmd.exe in the system folder, never looked up by name
  std::string commandLine;  // the whole command line, handed over unchanged
  std::string workDir;      // the system folder
};
/// The copy runs from the temporary folder, where anyone may have put a cmd.exe or a ping.exe:
/// cmd.exe is named by its full path in systemDir, and runs in systemDir, so that its own lookup
/// of "ping" (the current folder first) finds the system's.
SelfDelete selfDeleteCommand(std::string_view systemDir, std::string_view path);
/// The page's start-up script.
std::string startScript(bool run, std::string_view lang);
std::string windowTitle(std::string_view lang);
using brand::withLogo;
std::string_view PageHTML();

class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::unique_ptr<webview::WebView> CreateView(const webview::Options& opts) = 0;
  virtual void SetWindowIcon(void* window) = 0;
};

/// Copies the program to the temporary folder and starts the copy for the removal run.
[[nodiscard]] Status relaunchCopy(desktop::Host& host, const std::string& exe,
                                  const std::string& dir, const std::string& lang);

/// Shows the window until its loop ends.
[[nodiscard]] Status runWindow(Platform& platform, desktop::Host& host, const Args& args,
                               const std::string& exe);

}  // namespace vesk::uninstall
