// Finding the installed Evergreen WebView2 runtime and starting an environment with it, loading
// only the runtime's own DLL from the folder its installer registered.
#include <string>
#include <utility>

#include "webview/webview2_abi.h"

namespace vesk::webview::abi {
namespace {

constexpr const wchar_t* kClient =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const wchar_t* kClientState =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

std::wstring ReadString(HKEY root, const wchar_t* key, const wchar_t* name, REGSAM view) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, key, 0, KEY_QUERY_VALUE | view, &k) != ERROR_SUCCESS) return {};
  wchar_t buf[1024] = {};
  DWORD size = sizeof(buf) - sizeof(wchar_t);
  DWORD type = 0;
  const LONG rc = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return {};
  return buf;
}

// The documented test: a version "pv" that is neither empty nor 0.0.0.0, per machine (either
// registry view) or per user.
bool Installed() {
  const std::pair<HKEY, REGSAM> places[] = {{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY},
                                            {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY},
                                            {HKEY_CURRENT_USER, 0}};
  for (const auto& [root, view] : places) {
    const std::wstring pv = ReadString(root, kClient, L"pv", view);
    if (!pv.empty() && pv != L"0.0.0.0") return true;
  }
  return false;
}

}  // namespace

HRESULT CreateEnvironment(PCWSTR userDataFolder, Handler* completed) {
  if (!Installed()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    const std::wstring folder = ReadString(root, kClientState, L"EBWebView", KEY_WOW64_32KEY);
    if (folder.empty()) continue;
    const std::wstring dll = folder + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
    // A full path, with its own dependencies looked up in its folder and the system's only: never
    // beside this program.
    HMODULE m = LoadLibraryExW(dll.c_str(), nullptr,
                               LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (m == nullptr) continue;
    auto create = reinterpret_cast<CreateInternal>(
        reinterpret_cast<void*>(GetProcAddress(m, "CreateWebViewEnvironmentWithOptionsInternal")));
    if (create != nullptr) return create(true, 0, userDataFolder, nullptr, completed);
  }
  return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
}

}  // namespace vesk::webview::abi
