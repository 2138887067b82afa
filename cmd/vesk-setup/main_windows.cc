// VeskSetup on Windows: the payload from the program's resources, the message box, the WebView2
// window with its icon, the shell's folder picker and the elevated restart through "runas".
#include <windows.h>
// After windows.h, which it needs.
#include <objbase.h>
#include <shellapi.h>

#include <optional>
#include <string>

#include "brand/brand.h"
#include "desktop/host.h"
#include "desktop/shell_windows.h"
#include "desktop/win_windows.h"
#include "desktop/winpath.h"
#include "setup/setup.h"

namespace {

using namespace vesk;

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
    desktop::SetWindowIcon(host, static_cast<HWND>(window),
                           desktop::winpath::Join(host.env.TempDir(), "vesk.ico"), brand::ICO(),
                           /*shared=*/true);
  }
  std::string BrowseFolder(void* owner, const std::string& title) override {
    return desktop::BrowseFolder(static_cast<HWND>(owner), title);
  }
  void SetTitle(void* window, const std::string& title) override {
    if (window != nullptr)
      SetWindowTextW(static_cast<HWND>(window), desktop::win::W(title).c_str());
  }
  // On the window thread: the shell's execute may use COM, and the consent prompt is owned by the
  // window so that it comes up in front of it. The process ends right after a success, so the
  // call returns only once the start is done.
  Status RelaunchElevated(void* owner, const std::string& params) override {
    auto exe = desktop::SystemHost().env.Executable();
    if (!exe) return Fail(exe.error());
    const std::wstring file = desktop::win::W(*exe);
    const std::wstring parameters = desktop::win::W(params);
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC;
    info.hwnd = static_cast<HWND>(owner);
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    const bool started = ShellExecuteExW(&info) != FALSE;
    const DWORD error = started ? 0 : GetLastError();
    if (SUCCEEDED(com)) CoUninitialize();
    if (!started) return Fail(Error(desktop::win::ErrorText(error)));
    return {};
  }
};

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  desktop::win::RestrictDllSearch();
  const setup::Args args = setup::parseArgs(desktop::CommandLineArguments());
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
