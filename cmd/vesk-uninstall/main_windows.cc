// VeskUninstall on Windows: the command line, the WebView2 window with its icon, and after the
// window has closed the delayed deletion of the temporary copy by cmd.exe.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <string>
#include <vector>

#include "brand/brand.h"
#include "desktop/host.h"
#include "desktop/win_windows.h"
#include "desktop/winpath.h"
#include "uninstall/uninstaller.h"

namespace {

using namespace vesk;

std::vector<std::string> Arguments() {
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 1; argv != nullptr && i < n; ++i)
    out.push_back(desktop::win::U(argv[i]));
  if (argv != nullptr) LocalFree(argv);
  return out;
}

class WinPlatform final : public uninstall::Platform {
 public:
  std::unique_ptr<webview::WebView> CreateView(const webview::Options& opts) override {
    return webview::Create(opts);
  }
  void SetWindowIcon(void* window) override {
    desktop::Host& host = desktop::SystemHost();
    const std::string path = desktop::winpath::Join(host.env.TempDir(), "vesk.ico");
    if (!host.files.WriteFile(path, brand::ICO()) || window == nullptr) return;
    auto* icon = static_cast<HICON>(LoadImageW(nullptr, desktop::win::W(path).c_str(), IMAGE_ICON,
                                               32, 32, LR_LOADFROMFILE | LR_SHARED));
    if (icon == nullptr) return;
    auto* hwnd = static_cast<HWND>(window);
    SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  }
};

// The command text must reach cmd.exe unchanged, quotes included, so it is handed over as the
// whole command line rather than as arguments quoted by the C runtime's rules.
void scheduleSelfDelete(const std::string& path) {
  std::wstring line = desktop::win::W(uninstall::selfDeleteCommandLine(path));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                     nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  desktop::Host& host = desktop::SystemHost();
  auto exe = host.env.Executable();
  if (!exe) return 1;
  const uninstall::Args args = uninstall::parseArgs(host, Arguments(), *exe);
  WinPlatform platform;
  if (!uninstall::runWindow(platform, host, args, *exe)) return 1;
  if (uninstall::launchedCopy(*exe)) scheduleSelfDelete(*exe);
  return 0;
}
