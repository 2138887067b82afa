// VeskSetup on Windows: the payload from the program's resources, the message box, the WebView2
// window with its icon, the shell's folder picker and the elevated restart through "runas".
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <optional>
#include <string>
#include <vector>

#include "brand/brand.h"
#include "desktop/host.h"
#include "desktop/shell_windows.h"
#include "desktop/win_windows.h"
#include "desktop/winpath.h"
#include "setup/setup.h"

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

// The resource numbers of assets.rc, in the order of setup::kAssets.
std::optional<std::string> Embedded(std::string_view name) {
  for (std::size_t i = 0; i < std::size(setup::kAssets); ++i) {
    if (setup::kAssets[i] != name) continue;
    HRSRC res = FindResourceW(nullptr, MAKEINTRESOURCEW(101 + i), MAKEINTRESOURCEW(10));
    if (res == nullptr) return std::nullopt;
    HGLOBAL data = LoadResource(nullptr, res);
    const void* bytes = data == nullptr ? nullptr : LockResource(data);
    if (bytes == nullptr) return std::nullopt;
    return std::string(static_cast<const char*>(bytes), SizeofResource(nullptr, res));
  }
  return std::nullopt;
}

void messageBox(const std::string& text) {
  MessageBoxW(nullptr, desktop::win::W(text).c_str(), L"Vesk", MB_OK | MB_ICONINFORMATION);
}

class WinPlatform final : public setup::Platform {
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
  std::string BrowseFolder(void* owner, const std::string& title) override {
    return desktop::BrowseFolder(static_cast<HWND>(owner), title);
  }
  Status RelaunchElevated(const std::string& params) override {
    auto exe = desktop::SystemHost().env.Executable();
    if (!exe) return Fail(exe.error());
    const std::wstring file = desktop::win::W(*exe);
    const std::wstring parameters = desktop::win::W(params);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) {
      return Fail(Error(desktop::win::ErrorText(GetLastError())));
    }
    return {};
  }
};

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const setup::Args args = setup::parseArgs(Arguments());
  auto files = setup::loadEmbedded(Embedded);
  if (!files) {
    messageBox(files.error().message());
    return 1;
  }
  desktop::Host& host = desktop::SystemHost();
  setup::Deps deps{host, desktop::SystemGetter(), desktop::DefaultRootfs(host.env)};
  WinPlatform platform;
  if (auto done =
          setup::runWizard(platform, deps, std::move(*files), args.install, args.dir, args.lang);
      !done) {
    messageBox(done.error().message());
    return 1;
  }
  return 0;
}
