// The Win32 side of the environment, registry, data protection, file and clock seams.
#include <shlobj.h>
#include <wincrypt.h>
#include <windows.h>

#include <memory>
#include <thread>
#include <vector>

#include "desktop/host.h"
#include "desktop/process_windows.h"
#include "desktop/shell_windows.h"
#include "desktop/win_windows.h"
#include "desktop/winpath.h"

namespace vesk::desktop {
namespace win {

// Tries US English text first, then the system's default language lookup; trailing CR and LF are
// trimmed. A code with no text in either, or with text longer than the 512-character buffer,
// becomes "winapi error #N".
std::string ErrorText(DWORD code) {
  wchar_t buf[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf, 512, nullptr);
  if (n == 0) {
    n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                       buf, 512, nullptr);
  }
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r'))
    --n;
  if (n == 0) return fmt::format("winapi error #{}", code);
  return U(std::wstring_view(buf, n));
}

// Reads the thread's last error before any other call can replace it; the text comes out as "read
// log.txt: message", or "read: message" without a subject.
Error LastError(std::string_view op, std::string_view subject) {
  const DWORD code = GetLastError();
  if (subject.empty()) return Errorf("{}: {}", op, ErrorText(code));
  return Errorf("{} {}: {}", op, subject, ErrorText(code));
}

// Later loads of a library by name search only the system folder; the result is discarded, so a
// failure keeps the default search order.
void RestrictDllSearch() {
  (void)SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// Returns empty on failure, or when the path does not fit, because then the call reports the size
// it needs instead of a length.
std::string SystemDir() {
  wchar_t buf[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return U(std::wstring_view(buf, n));
}

}  // namespace win
namespace {

using win::U;
using win::W;

// Calls a Win32 function that fills a UTF-16 buffer and reports the size it needs.
template <typename F>
std::wstring Fill(F fill) {
  // A return of 0 is failure or an empty value, and one below the buffer size is the count
  // written; anything else is the size needed with the terminator. For example, a 300-character
  // value first returns 301, and the retry with 302 characters returns 300.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = fill(buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n + 1);
  }
}

class WinEnvironment final : public Environment {
 public:
  // The block holds NUL-terminated entries followed by an empty one; each entry is copied as it
  // stands, including any whose name starts with "=".
  std::vector<std::string> Environ() override {
    std::vector<std::string> out;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) return out;
    for (const wchar_t* p = block; *p != L'\0';) {
      const std::wstring_view entry(p);
      out.push_back(U(entry));
      p += entry.size() + 1;
    }
    FreeEnvironmentStringsW(block);
    return out;
  }

  // An unset variable and one set to the empty string both come back empty, since Fill returns
  // empty on a zero result.
  std::string Getenv(const std::string& name) override {
    const std::wstring wname = W(name);
    return U(
        Fill([&](wchar_t* b, DWORD n) { return GetEnvironmentVariableW(wname.c_str(), b, n); }));
  }

  std::string TempDir() override {
    std::wstring dir = Fill([](wchar_t* b, DWORD n) { return GetTempPathW(n, b); });
    // Keep the separator of a volume root ("C:\"), drop any other trailing one.
    if (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
    return U(dir);
  }

  Result<std::string> WorkingDir() override {
    const std::wstring dir = Fill([](wchar_t* b, DWORD n) { return GetCurrentDirectoryW(n, b); });
    // The current directory is never empty, so an empty result means the call failed.
    if (dir.empty()) return Fail(win::LastError("getwd"));
    return U(dir);
  }

  // GetModuleFileNameW truncates and returns the buffer size when the path does not fit, so the
  // buffer doubles (260, 520, and so on) until the count falls below it.
  Result<std::string> Executable() override {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return Fail(win::LastError("GetModuleFileName"));
      if (n < buf.size()) return U(std::wstring_view(buf.data(), n));
      buf.resize(buf.size() * 2);
    }
  }

  std::optional<std::string> LookPath(const std::string& file) override {
    return win::FindProgram(file);
  }

  // GetFullPathNameW resolves against the current directory without checking that the path exists;
  // winpath::Clean then tidies the result.
  Result<std::string> Abs(const std::string& path) override {
    const std::wstring wpath = W(path);
    const std::wstring full =
        Fill([&](wchar_t* b, DWORD n) { return GetFullPathNameW(wpath.c_str(), n, b, nullptr); });
    if (full.empty()) return Fail(win::LastError("GetFullPathName", path));
    return winpath::Clean(U(full));
  }

  bool Elevated() override { return desktop::Elevated(); }
};

// Registry calls return their error rather than setting the thread's last error, so the text is
// formatted from rc.
Error RegError(std::string_view op, std::string_view subject, LONG rc) {
  return Errorf("{} {}: {}", op, subject, win::ErrorText(static_cast<DWORD>(rc)));
}

// An open registry key, closed on every way out.
struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h != nullptr) RegCloseKey(h);
  }
};

class WinRegistry final : public Registry {
 public:
  // RegCreateKeyExW creates any missing keys along the path; the handle is closed before the
  // write's result is checked, so it is released on both outcomes.
  Status SetUserDword(const std::string& key, const std::string& name,
                      std::uint32_t value) override {
    HKEY h = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, W(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &h, nullptr);
    if (rc != ERROR_SUCCESS) {
      return Fail(Errorf("open registry key {}: {}", key, win::ErrorText(static_cast<DWORD>(rc))));
    }
    const DWORD v = value;
    rc = RegSetValueExW(h, W(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                        sizeof v);
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS) {
      return Fail(
          Errorf("set registry value {}: {}", name, win::ErrorText(static_cast<DWORD>(rc))));
    }
    return {};
  }

  Result<std::optional<RegString>> GetUserString(const std::string& key,
                                                 const std::string& name) override {
    Key k;
    // Because set access is requested too, a key the user can read but not write also fails here.
    LONG rc =
        RegOpenKeyExW(HKEY_CURRENT_USER, W(key).c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &k.h);
    if (rc != ERROR_SUCCESS) return Fail(RegError("open registry key", key, rc));
    const std::wstring wname = W(name);
    // Starts with 512 bytes; on ERROR_MORE_DATA, got holds the size needed and the loop retries.
    // The buffer keeps one character more than the size told to the API.
    for (DWORD size = 512;;) {
      std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
      DWORD type = 0;
      DWORD got = size;
      rc = RegQueryValueExW(k.h, wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                            &got);
      // A missing value is success with nothing, unlike a missing key.
      if (rc == ERROR_FILE_NOT_FOUND) return std::optional<RegString>();
      if (rc == ERROR_MORE_DATA) {
        size = got;
        continue;
      }
      if (rc != ERROR_SUCCESS) return Fail(RegError("read registry value", name, rc));
      // Only the two string types are accepted; a REG_DWORD value, for one, is a failure.
      if (type != REG_SZ && type != REG_EXPAND_SZ) {
        return Fail(Errorf("read registry value {}: unexpected value type {}", name, type));
      }
      // Stored strings usually carry their terminator: "abc" is read as 8 bytes and kept as 4
      // characters, and the loop then strips the NUL to leave 3.
      buf.resize(got / sizeof(wchar_t));
      while (!buf.empty() && buf.back() == L'\0')
        buf.pop_back();
      return std::optional<RegString>(RegString{U(buf), type});
    }
  }

  Status SetUserString(const std::string& key, const std::string& name,
                       const RegString& value) override {
    Key k;
    LONG rc =
        RegOpenKeyExW(HKEY_CURRENT_USER, W(key).c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &k.h);
    if (rc != ERROR_SUCCESS) return Fail(RegError("open registry key", key, rc));
    const std::wstring text = W(value.text);
    // The type is passed through unchecked; the size counts the terminating NUL, so "abc" is
    // written as 8 bytes.
    rc = RegSetValueExW(k.h, W(name).c_str(), 0, value.type,
                        reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return Fail(RegError("set registry value", name, rc));
    return {};
  }

  Status BroadcastEnvironment() override { return broadcastEnvironment(); }
};

// Wraps an open handle for reads or writes in pieces; path_ only labels error messages.
class WinStream final : public StreamFile {
 public:
  WinStream(win::Handle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    DWORD got = 0;
    // Caps one read at 1 GiB so the count fits a DWORD; a read of 0 bytes marks the end of the
    // file.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1 << 30));
    if (!::ReadFile(h_.get(), buf.data(), want, &got, nullptr)) {
      return Fail(win::LastError("read", path_));
    }
    return static_cast<std::size_t>(got);
  }

  Status Write(std::string_view data) override {
    // Writes in 1 MiB pieces and advances by what each call actually wrote, so a short write
    // continues from where it stopped.
    while (!data.empty()) {
      DWORD wrote = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
      if (!::WriteFile(h_.get(), data.data(), chunk, &wrote, nullptr)) {
        return Fail(win::LastError("write", path_));
      }
      data.remove_prefix(wrote);
    }
    return {};
  }

  // The handle is released before it is closed, so a repeated Close finds nothing to close and
  // succeeds.
  Status Close() override {
    if (!h_.valid()) return {};
    if (!CloseHandle(h_.release())) return Fail(win::LastError("close", path_));
    return {};
  }

 private:
  win::Handle h_;
  std::string path_;
};

class WinDataProtection final : public DataProtection {
 public:
  // CRYPTPROTECT_UI_FORBIDDEN ensures no prompt is shown; the sealed bytes carry the description
  // "Vesk", and the output the API allocates is copied out and then freed with LocalFree.
  Result<std::string> Protect(std::string_view plain) override {
    DATA_BLOB in{static_cast<DWORD>(plain.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, L"Vesk", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
      return Fail(win::LastError("CryptProtectData"));
    }
    std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return sealed;
  }

  Result<std::string> Unprotect(std::string_view sealed) override {
    DATA_BLOB in{static_cast<DWORD>(sealed.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(sealed.data()))};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
      return Fail(win::LastError("CryptUnprotectData"));
    }
    std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
    // The plaintext left in the API's buffer is zeroed before the buffer is freed; the returned
    // string holds its own copy.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return plain;
  }
};

class WinFileSystem final : public FileSystem {
 public:
  // Recurses up through winpath::Dir until it reaches an existing folder or a path that is its own
  // parent, then creates the missing folders from the top down. An entry that already exists at
  // the moment of creation is not an error.
  Status MkdirAll(const std::string& dir) override {
    if (IsDir(dir)) return {};
    const std::string parent = winpath::Dir(dir);
    if (parent != dir && !IsDir(parent)) {
      if (auto made = MkdirAll(parent); !made) return made;
    }
    if (!CreateDirectoryW(W(dir).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return Fail(win::LastError("mkdir", dir));
    }
    return {};
  }

  Status WriteFile(const std::string& path, std::string_view data) override {
    // CREATE_ALWAYS creates or truncates the file, and share mode 0 keeps other openers out while
    // it is written; f closes the handle on every return, including after a failed write.
    win::Handle f(CreateFileW(W(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.valid()) return Fail(win::LastError("open", path));
    while (!data.empty()) {
      DWORD wrote = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
      if (!::WriteFile(f.get(), data.data(), chunk, &wrote, nullptr)) {
        return Fail(win::LastError("write", path));
      }
      data.remove_prefix(wrote);
    }
    return {};
  }

  Result<std::string> ReadFile(const std::string& path) override {
    // Read and write sharing lets this read a file another process still has open for writing; it
    // reads 64 KiB at a time until a read returns 0 bytes.
    win::Handle f(CreateFileW(W(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.valid()) return Fail(win::LastError("open", path));
    std::string out;
    char buf[65536];
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(f.get(), buf, sizeof buf, &got, nullptr)) {
        return Fail(win::LastError("read", path));
      }
      if (got == 0) return out;
      out.append(buf, got);
    }
  }

  // Any failure to read the attributes counts as absent, not only a missing path.
  bool Exists(const std::string& path) override {
    return GetFileAttributesW(W(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  bool IsDir(const std::string& path) override {
    const DWORD a = GetFileAttributesW(W(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  Result<std::uint64_t> FreeBytes(const std::string& dir) override {
    ULARGE_INTEGER avail{};
    if (!GetDiskFreeSpaceExW(W(dir).c_str(), &avail, nullptr, nullptr)) {
      return Fail(win::LastError("GetDiskFreeSpaceEx", dir));
    }
    return static_cast<std::uint64_t>(avail.QuadPart);
  }

  Result<std::vector<std::string>> ReadDir(const std::string& dir) override {
    WIN32_FIND_DATAW found{};
    // The "*" pattern lists every entry; the first entry arrives with FindFirstFileW, which is why
    // the loop is a do-while.
    HANDLE h = FindFirstFileW(W(winpath::Join(dir, "*")).c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return Fail(win::LastError("open", dir));
    std::vector<std::string> names;
    do {
      const std::wstring_view name(found.cFileName);
      if (name != L"." && name != L"..") names.push_back(U(name));
    } while (FindNextFileW(h, &found));
    // The loop ends on any FindNextFileW failure; the error is saved before FindClose can replace
    // it and restored for the message, and only ERROR_NO_MORE_FILES counts as a finished listing.
    const DWORD last = GetLastError();
    FindClose(h);
    if (last != ERROR_NO_MORE_FILES) {
      SetLastError(last);
      return Fail(win::LastError("readdir", dir));
    }
    return names;
  }

  Status Remove(const std::string& path) override {
    const std::wstring w = W(path);
    const DWORD a = GetFileAttributesW(w.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return Fail(win::LastError("remove", path));
    // DeleteFileW fails on a read-only file, so the flag is cleared first.
    if ((a & FILE_ATTRIBUTE_READONLY) != 0)
      SetFileAttributesW(w.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    // A folder link is removed as a folder entry; its target stays.
    const bool ok =
        (a & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str());
    if (!ok) return Fail(win::LastError("remove", path));
    return {};
  }

  Status RemoveAll(const std::string& path) override {
    const DWORD a = GetFileAttributesW(W(path).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
      const DWORD e = GetLastError();
      // Both not-found codes count as already gone; any other error is restored so that LastError
      // still reads it.
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
      SetLastError(e);
      return Fail(win::LastError("remove", path));
    }
    // A link to a folder is removed itself, never followed into.
    if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0 && (a & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      auto names = ReadDir(path);
      if (!names) return Fail(names.error());
      std::optional<Error> first;
      // The remaining children are still removed after one fails; the first error is returned and
      // the folder itself is left in place.
      for (const auto& name : *names) {
        if (auto gone = RemoveAll(winpath::Join(path, name)); !gone && !first) first = gone.error();
      }
      if (first) return Fail(*first);
    }
    return Remove(path);
  }

  // A target that exists is replaced; without MOVEFILE_COPY_ALLOWED, the move cannot cross
  // volumes.
  Status Rename(const std::string& from, const std::string& to) override {
    if (!MoveFileExW(W(from).c_str(), W(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return Fail(win::LastError("rename", from));
    }
    return {};
  }

  // Opens with the same sharing as ReadFile; the handle then moves into the stream, which owns it.
  Result<std::unique_ptr<StreamFile>> Open(const std::string& path) override {
    win::Handle f(CreateFileW(W(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.valid()) return Fail(win::LastError("open", path));
    return std::unique_ptr<StreamFile>(std::make_unique<WinStream>(std::move(f), path));
  }

  Result<std::unique_ptr<StreamFile>> Create(const std::string& path) override {
    win::Handle f(CreateFileW(W(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.valid()) return Fail(win::LastError("open", path));
    return std::unique_ptr<StreamFile>(std::make_unique<WinStream>(std::move(f), path));
  }
};

class WinClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

// Each part is a function-local static that is built on the first call; host is declared last, so
// the parts it refers to are built before it and destroyed after it.
Host& SystemHost() {
  static WinProcesses processes;
  static WinEnvironment env;
  static WinRegistry registry;
  static WinDataProtection protection;
  static WinFileSystem files;
  static WinClock clock;
  static Host host{processes, env, registry, protection, files, clock};
  return host;
}

}  // namespace vesk::desktop
