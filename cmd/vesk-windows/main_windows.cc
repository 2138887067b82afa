// vesk.exe: the Windows console bridge to the Linux client inside the distribution.
#include <windows.h>

#include <string>
#include <vector>

#include "desktop/bridge.h"
#include "desktop/win_windows.h"

namespace {

// UTF-16 to a console, UTF-8 bytes to a pipe or file.
void WriteErr(std::string_view text) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  DWORD done = 0;
  if (GetConsoleMode(h, &mode)) {
    const std::wstring wide = vesk::desktop::win::W(text);
    WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &done, nullptr);
  } else {
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  vesk::desktop::win::RestrictDllSearch();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    args.push_back(vesk::desktop::win::U(argv[i]));
  const std::uint32_t status = vesk::bridge::Main(vesk::desktop::SystemHost(), args, WriteErr);
  ExitProcess(status);
}
