// A stand-in for wsl.exe in the Wine tests of vesk.exe. It appends what it was given to the file
// named by FAKE_WSL_LOG (one "call" line, its arguments as parsed by CommandLineToArgvW, the
// WSL_UTF8 entries of its environment, "end") and answers from the environment:
//   "... -- true"      exits 0 when FAKE_WSL_READY is "1", else 1
//   "... veskd status" exits 0 when FAKE_WSL_DAEMON is "1", else 1
//   anything else      prints FAKE_WSL_OUTPUT to standard output, "client stderr" to standard
//                      error, and exits with FAKE_WSL_EXIT (decimal, default 0)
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

std::wstring Env(const wchar_t* name) {
  wchar_t buf[4096];
  const DWORD n = GetEnvironmentVariableW(name, buf, 4096);
  return n > 0 && n < 4096 ? std::wstring(buf, n) : std::wstring();
}

void Write(HANDLE h, const std::string& text) {
  DWORD done = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
}

}  // namespace

int wmain() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::string record = "call\n";
  for (int i = 1; i < argc; ++i)
    record += "arg=" + Utf8(argv[i]) + "\n";
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
    if (_wcsnicmp(p, L"WSL_UTF8", 8) == 0) record += "env=" + Utf8(p) + "\n";
  }
  FreeEnvironmentStringsW(block);
  record += "end\n";
  const std::wstring log = Env(L"FAKE_WSL_LOG");
  if (!log.empty()) {
    HANDLE f = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      Write(f, record);
      CloseHandle(f);
    }
  }
  const std::wstring last = argc > 1 ? argv[argc - 1] : L"";
  if (last == L"true") return Env(L"FAKE_WSL_READY") == L"1" ? 0 : 1;
  if (last == L"status") return Env(L"FAKE_WSL_DAEMON") == L"1" ? 0 : 1;
  Write(GetStdHandle(STD_OUTPUT_HANDLE), Utf8(Env(L"FAKE_WSL_OUTPUT").c_str()));
  Write(GetStdHandle(STD_ERROR_HANDLE), "client stderr\n");
  return static_cast<int>(std::wcstoul(Env(L"FAKE_WSL_EXIT").c_str(), nullptr, 10));
}
