// The outside view of a windowed program in the Wine tests (tests/desktop/wine/windows), run as a
// second Windows process beside it:
//   wine-probe msgbox SECONDS       waits for a message box, prints its caption and its text (one
//                                   line each), presses OK; exit 1 ("no message box") when none
//                                   came
//   wine-probe tray TITLE           prints "tray 1" when the web view window titled TITLE has
//                                   notification icon 1, "tray 0" when not
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cwchar>
#include <string>

namespace {

std::string Utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void Print(const std::string& text) {
  DWORD done = 0;
  const std::string line = text + "\n";
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &done,
            nullptr);
}

int MessageBoxText(int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    HWND box = FindWindowW(L"#32770", nullptr);
    if (box != nullptr) {
      Sleep(300);  // a runtime's late answers arrive while the box is up
      wchar_t caption[256] = {};
      GetWindowTextW(box, caption, 256);
      Print(Utf8(caption));
      // The text is the box's static control that is not its icon.
      EnumChildWindows(
          box,
          [](HWND child, LPARAM) -> BOOL {
            wchar_t kind[32] = {};
            GetClassNameW(child, kind, 32);
            wchar_t text[2048] = {};
            GetWindowTextW(child, text, 2048);
            if (_wcsicmp(kind, L"Static") == 0 && text[0] != L'\0') Print(Utf8(text));
            return TRUE;
          },
          0);
      PostMessageW(box, WM_COMMAND, IDOK, 0);
      return 0;
    }
    Sleep(100);
  }
  Print("no message box");
  return 1;
}

int Tray(const wchar_t* title) {
  HWND window = FindWindowW(L"VeskWebView", title);
  if (window == nullptr) {
    Print("no window");
    return 1;
  }
  // Changing an icon succeeds only when the icon is there.
  NOTIFYICONDATAW n = {};
  n.cbSize = sizeof n;
  n.hWnd = window;
  n.uID = 1;
  n.uFlags = NIF_TIP;
  wcscpy(n.szTip, L"Vesk");
  Print(Shell_NotifyIconW(NIM_MODIFY, &n) ? "tray 1" : "tray 0");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring what = argc > 1 ? argv[1] : L"";
  if (what == L"msgbox" && argc > 2) return MessageBoxText(_wtoi(argv[2]));
  if (what == L"tray" && argc > 2) return Tray(argv[2]);
  Print("usage: wine-probe msgbox SECONDS | tray TITLE");
  return 2;
}
