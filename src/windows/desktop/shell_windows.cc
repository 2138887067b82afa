/*
 * Wraps single Win32 and shell calls for the desktop programs; each function stands alone and
 * shares no state.
 */
#include "desktop/shell_windows.h"

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include "desktop/win_windows.h"

namespace vesk::desktop {

std::vector<std::string> CommandLineArguments() {
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  // Index 0 is the program's own name and is skipped; if the split fails the result is empty.
  for (int i = 1; argv != nullptr && i < n; ++i)
    out.push_back(win::U(argv[i]));
  if (argv != nullptr) LocalFree(argv);
  return out;
}

void SetWindowIcon(Host& host, HWND window, const std::string& path, std::string_view ico,
                   bool shared) {
  if (window == nullptr || !host.files.WriteFile(path, ico)) return;
  // LoadImageW loads from a file here, which is why the icon bytes are written first. Both icon
  // sizes use the same 32×32 image.
  const UINT flags = LR_LOADFROMFILE | (shared ? LR_SHARED : 0u);
  auto* icon =
      static_cast<HICON>(LoadImageW(nullptr, win::W(path).c_str(), IMAGE_ICON, 32, 32, flags));
  if (icon == nullptr) return;
  SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
  SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
}

std::string BrowseFolder(HWND owner, const std::string& title) {
  // Single-threaded apartment for the shell dialog; left initialised on purpose.
  (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  wchar_t display[260] = {};
  const std::wstring wtitle = win::W(title);
  BROWSEINFOW bi{};
  bi.hwndOwner = owner;
  bi.pidlRoot = nullptr;
  bi.pszDisplayName = display;
  bi.lpszTitle = wtitle.c_str();
  bi.ulFlags = 0x51;  // file-system folders only, an edit box, the new dialog style
  bi.lpfn = nullptr;
  PIDLIST_ABSOLUTE item = SHBrowseForFolderW(&bi);
  if (item == nullptr) return {};
  wchar_t path[260] = {};
  // The item list is freed whether or not it converts to a file-system path.
  const bool ok = SHGetPathFromIDListW(item, path);
  CoTaskMemFree(item);
  return ok ? win::U(path) : std::string();
}

bool Elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // Closes the token on each return below.
  win::Handle owner(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)) {
    return false;
  }
  return elevation.TokenIsElevated != 0;
}

Status broadcastEnvironment() {
  DWORD_PTR result = 0;
  // SMTO_ABORTIFHUNG with a 5000 ms limit keeps a hung window from blocking the caller; the
  // outcome is not checked.
  SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"),
                      SMTO_ABORTIFHUNG, 5000, &result);
  return {};
}

}  // namespace vesk::desktop
