// VeskUninstall on Windows: the command line, the WebView2 window with its icon, and after the
// window has closed the delayed deletion of the temporary copy by cmd.exe.
#include <windows.h>

#include <string>

#include "brand/brand.h"
#include "desktop/host.h"
#include "desktop/shell_windows.h"
#include "desktop/win_windows.h"
#include "desktop/winpath.h"
#include "uninstall/uninstaller.h"

namespace {

using namespace vesk;

class WinPlatform final : public uninstall::Platform {
 public:
  std::unique_ptr<webview::WebView> CreateView(const webview::Options& opts) override {
    return webview::Create(opts);
  }
  void SetWindowIcon(void* window) override {
    desktop::Host& host = desktop::SystemHost();
    desktop::SetWindowIcon(host, static_cast<HWND>(window),
                           desktop::winpath::Join(host.env.TempDir(), "vesk.ico"), brand::ICO());
  }
};

// The command text must reach cmd.exe unchanged, quotes included, so it is handed over as the
// whole command line rather than as arguments quoted by the C runtime's rules. The program is
// named by its full path: with a bare name CreateProcessW would look in this program's own folder
// (the temporary folder) first.
void scheduleSelfDelete(const std::string& path) {
  const std::string system = desktop::win::SystemDir();
  if (system.empty()) return;
  const uninstall::SelfDelete run = uninstall::selfDeleteCommand(system, path);
  const std::wstring program = desktop::win::W(run.program);
  const std::wstring dir = desktop::win::W(run.workDir);
  std::wstring line = desktop::win::W(run.commandLine);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                     nullptr, dir.c_str(), &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  desktop::win::RestrictDllSearch();
  desktop::Host& host = desktop::SystemHost();
  auto exe = host.env.Executable();
  if (!exe) return 1;
  const uninstall::Args args = uninstall::parseArgs(host, desktop::CommandLineArguments(), *exe);
  WinPlatform platform;
  if (!uninstall::runWindow(platform, host, args, *exe)) return 1;
  if (uninstall::launchedCopy(*exe)) scheduleSelfDelete(*exe);
  return 0;
}
