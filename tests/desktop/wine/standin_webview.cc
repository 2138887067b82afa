// A stand-in for the WebView2 runtime's EmbeddedBrowserWebView.dll, for the Wine tests of the
// windowed programs only (never shipped, never carried by VeskSetup). It is found the way the
// real one is (registry values, then <folder>\EBWebView\x64\EmbeddedBrowserWebView.dll) and
// implements just the interfaces the host calls, with its own slot numbers and interface IDs
// (written down independently of the host's declarations, so a misplaced slot on either side
// shows). It runs no JavaScript; the page side is modelled:
// - a start script counts for a document only when its registration was confirmed before the
//   document was created; ExecuteScript texts apply to the current document;
// - the page "defines" window.__vesk when the binding glue is among its scripts and a function X
//   when a script holds `window["X"] =`;
// - after the first document, the page sends the messages of the file VESK_STANDIN_PAGE, one a
//   line, each only when its name is defined (else "page-error"), and waits for the host's
//   settle script before the next. Lines starting with "!" are actions: "!drop" (a dropped file
//   navigates), "!newwindow" (a link asks for a window), "!ready" (log "ready", then wait until
//   the file VESK_STANDIN_GO exists), "!raw <message>" (send without looking at the stubs).
// Every call is appended to the file VESK_STANDIN_LOG, one line each; calls on another thread
// than the window's, and calls made while the host is inside the message event, are logged as
// "wrong-thread" and "reentrant" (also a message loop run inside that event, as a modal dialog
// does); objects of the stand-in the host still holds at the end are
// listed on the "alive" line. VESK_STANDIN_DELAY_MS delays every completion (default 0: still
// later, through the window thread's messages, as the runtime does). VESK_STANDIN_FAIL=controller
// fails the controller's creation, then answers the same handler again late with a controller.
#include <windows.h>
// windows.h is lean here: COM's allocator and GUID texts come from objbase.h.
#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---- small helpers -------------------------------------------------------------------------

std::string Utf8(const wchar_t* w) {
  if (w == nullptr) return "(null)";
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring Wide(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), n);
  return out;
}

std::wstring Env(const wchar_t* name) {
  wchar_t buf[4096];
  const DWORD n = GetEnvironmentVariableW(name, buf, 4096);
  return n > 0 && n < 4096 ? std::wstring(buf, n) : std::wstring();
}

// One line per event; line breaks inside are shown as \n so that a line is one event.
void Log(const std::string& text) {
  static const std::wstring path = Env(L"VESK_STANDIN_LOG");
  if (path.empty()) return;
  std::string line;
  for (char c : text)
    line += c == '\n' ? std::string("\\n") : std::string(1, c);
  line += '\n';
  HANDLE f = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD done = 0;
  WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &done, nullptr);
  CloseHandle(f);
}

std::string Short(const std::string& s, std::size_t n = 160) {
  return s.size() <= n ? s : s.substr(0, n) + "…";
}

LPWSTR TaskText(const std::wstring& s) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  std::copy(s.c_str(), s.c_str() + s.size() + 1, out);
  return out;
}

bool SameGuid(REFIID a, const char* text) {
  wchar_t buf[40];
  StringFromGUID2(a, buf, 40);
  std::string got = Utf8(buf);
  for (auto& c : got)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return got == std::string("{") + text + "}";
}

std::string GuidText(REFIID a) {
  wchar_t buf[40];
  StringFromGUID2(a, buf, 40);
  return Utf8(buf);
}

// ---- the window thread: checks and later work -------------------------------------------------

DWORD uiThread = 0;
int inMessageEvent = 0;
HWND later = nullptr;  // message-only window whose timers run the delayed completions
UINT_PTR nextTimer = 1;
std::map<UINT_PTR, std::function<void()>> timers;
UINT delayMs = 0;

void Called(const char* method) {
  if (GetCurrentThreadId() != uiThread) Log(std::string("wrong-thread ") + method);
  if (inMessageEvent > 0) Log(std::string("reentrant ") + method);
}

constexpr UINT kProbe = WM_APP + 1;

LRESULT CALLBACK LaterProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kProbe) {
    // Only a message loop run inside the host's handler (a modal dialog) gets here meanwhile.
    if (inMessageEvent > 0) Log("reentrant message-loop");
    return 0;
  }
  if (msg == WM_TIMER) {
    // Only a message loop run inside the host's handler (a modal dialog) gets here meanwhile.
    KillTimer(hwnd, wp);
    auto it = timers.find(wp);
    if (it != timers.end()) {
      auto fn = std::move(it->second);
      timers.erase(it);
      fn();
    }
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void Later(UINT ms, std::function<void()> fn) {
  const UINT_PTR id = nextTimer++;
  timers[id] = std::move(fn);
  SetTimer(later, id, ms, nullptr);
}

// ---- COM plumbing ----------------------------------------------------------------------------

using Fn = void*;
constexpr int kSlots = 64;

struct Object;
struct Vtbl {
  Fn slot[kSlots];
};

// Every object of ours: a table pointer first (no C++ virtuals, whose table would come first), a
// count, a name for the log, the interfaces it answers for besides IUnknown.
struct Object {
  const Vtbl* vtbl;
  std::atomic<ULONG> refs{1};
  const char* kind;
  std::vector<const char*> iids;
  void (*destroy)(Object*);
};

std::map<std::string, int> alive;

HRESULT STDMETHODCALLTYPE QueryInterface(Object* self, REFIID iid, void** out) {
  if (SameGuid(iid, "00000000-0000-0000-c000-000000000046")) {
    ++self->refs;
    *out = self;
    return S_OK;
  }
  for (const char* known : self->iids) {
    if (SameGuid(iid, known)) {
      ++self->refs;
      *out = self;
      return S_OK;
    }
  }
  Log(std::string("query-unknown ") + self->kind + " " + GuidText(iid));
  *out = nullptr;
  return E_NOINTERFACE;
}
ULONG STDMETHODCALLTYPE AddRef(Object* self) {
  return ++self->refs;
}
ULONG STDMETHODCALLTYPE Release(Object* self) {
  const ULONG left = --self->refs;
  if (left == 0) {
    --alive[self->kind];
    self->destroy(self);
  }
  return left;
}

template <int I>
HRESULT STDMETHODCALLTYPE Trap(Object* self) {
  Log(std::string("unexpected-slot ") + self->kind + " " + std::to_string(I));
  return E_NOTIMPL;
}

template <std::size_t... I>
Vtbl Traps(std::index_sequence<I...>) {
  Vtbl v{{reinterpret_cast<Fn>(&Trap<I>)...}};
  v.slot[0] = reinterpret_cast<Fn>(&QueryInterface);
  v.slot[1] = reinterpret_cast<Fn>(&AddRef);
  v.slot[2] = reinterpret_cast<Fn>(&Release);
  return v;
}

template <typename T>
T* Make(const Vtbl* vtbl, const char* kind, std::vector<const char*> iids) {
  auto* o = new T();
  o->vtbl = vtbl;
  o->kind = kind;
  o->iids = std::move(iids);
  o->destroy = [](Object* p) { delete static_cast<T*>(p); };
  ++alive[kind];
  return o;
}

// A handler object of the host: IUnknown and Invoke at slot 3.
struct Handler {
  Fn* vtbl;
};
void Hold(Handler* h) {
  reinterpret_cast<ULONG(STDMETHODCALLTYPE*)(Handler*)>(h->vtbl[1])(h);
}
void Drop(Handler* h) {
  reinterpret_cast<ULONG(STDMETHODCALLTYPE*)(Handler*)>(h->vtbl[2])(h);
}
// The host must answer for the interface the runtime expects of this handler.
void CheckIID(Handler* h, const char* iid, const char* what) {
  IID want;
  std::wstring text = L"{" + Wide(iid) + L"}";
  IIDFromString(text.c_str(), &want);
  void* out = nullptr;
  const HRESULT hr = reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(Handler*, REFIID, void**)>(
      h->vtbl[0])(h, want, &out);
  if (FAILED(hr) || out == nullptr) {
    Log(std::string("handler-iid-refused ") + what);
    return;
  }
  Drop(h);
}
template <typename... A>
HRESULT Invoke(Handler* h, A... args) {
  return reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(Handler*, A...)>(h->vtbl[3])(h, args...);
}

// ---- interface IDs and slots (post-1.0 runtime) -------------------------------------------------

constexpr const char* kEnvironmentIID = "b96d755e-0319-4e92-a296-23436f46a1fc";
constexpr const char* kControllerIID = "4d00c0d1-9434-4eb6-8078-8697a560334f";
constexpr const char* kWebViewIID = "76eceacb-0462-4d94-ac83-423a6793775e";
constexpr const char* kSettingsIID = "e562e4f0-d7fa-43ac-8d71-c05150499f00";
constexpr const char* kSettings3IID = "fdb5ab74-af33-4854-84f0-0a631deb5eba";
constexpr const char* kEnvironmentDoneIID = "4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d";
constexpr const char* kControllerDoneIID = "6c4819f3-c9b7-4260-8127-c9f5bde7f68c";
constexpr const char* kScriptDoneIID = "b99369f3-9b11-47b5-bc6f-8e7895fcea17";
constexpr const char* kMessageIID = "57213f19-00e6-49fa-8e07-898ea01ecbd2";
constexpr const char* kNavigationIID = "9adbe429-f36d-432b-9ddc-f8881fbd76e3";
constexpr const char* kNewWindowIID = "d4c185fe-c81c-4989-97af-2d3fa7ab5651";

// ---- the page model ------------------------------------------------------------------------

struct Script {
  int number;
  std::string text;
  bool confirmed = false;
};

struct Page {
  std::vector<Script> scripts;  // registered start scripts
  bool loaded = false;
  bool glue = false;
  std::set<std::string> names;  // functions the current document defines
  std::deque<std::string> lines;
  long long waitingFor = -1;  // the call id whose answer the page waits for
  UINT_PTR patience = 0;
  std::map<std::int64_t, Handler*> messageHandlers, navigationHandlers, newWindowHandlers;
  std::int64_t nextToken = 1;
  HWND parent = nullptr;
  HWND face = nullptr;  // what the window shows: the page's title and the answers so far
  std::string title;
  int answers = 0;
  bool closed = false;
} page;

void Apply(const std::string& script) {
  if (script.find("window.__vesk = {") != std::string::npos) page.glue = true;
  for (std::size_t at = script.find("window[\""); at != std::string::npos;
       at = script.find("window[\"", at + 1)) {
    const std::size_t end = script.find("\"]", at + 8);
    if (end == std::string::npos) break;
    if (script.compare(end, 5, "\"] = ") == 0)
      page.names.insert(script.substr(at + 8, end - at - 8));
  }
}

void ShowFace() {
  if (page.face == nullptr) return;
  const std::string text =
      "Vesk test runtime\n" + page.title + "\nanswers: " + std::to_string(page.answers);
  SetWindowTextW(page.face, Wide(text).c_str());
}

void NextLine();

struct TextArgs : Object {
  std::wstring text;
};

HRESULT STDMETHODCALLTYPE MessageAsString(TextArgs* self, LPWSTR* out) {
  *out = TaskText(self->text);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE MessageAsJson(TextArgs* self, LPWSTR* out) {
  *out = TaskText(L"\"" + self->text + L"\"");
  return S_OK;
}

struct FlagArgs : Object {
  std::wstring uri;
  BOOL flag = FALSE;
};
HRESULT STDMETHODCALLTYPE FlagUri(FlagArgs* self, LPWSTR* out) {
  *out = TaskText(self->uri);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE FlagPut(FlagArgs* self, BOOL on) {
  self->flag = on;
  return S_OK;
}

const Vtbl kMessageArgs = [] {
  Vtbl v = Traps(std::make_index_sequence<kSlots>());
  v.slot[4] = reinterpret_cast<Fn>(&MessageAsJson);
  v.slot[5] = reinterpret_cast<Fn>(&MessageAsString);
  return v;
}();
const Vtbl kNavigationArgs = [] {
  Vtbl v = Traps(std::make_index_sequence<kSlots>());
  v.slot[3] = reinterpret_cast<Fn>(&FlagUri);
  v.slot[8] = reinterpret_cast<Fn>(&FlagPut);  // put_Cancel
  return v;
}();
const Vtbl kNewWindowArgs = [] {
  Vtbl v = Traps(std::make_index_sequence<kSlots>());
  v.slot[3] = reinterpret_cast<Fn>(&FlagUri);
  v.slot[6] = reinterpret_cast<Fn>(&FlagPut);  // put_Handled
  return v;
}();

Object* theWebView = nullptr;

void SendMessageLine(const std::string& text, long long id) {
  auto* args =
      Make<TextArgs>(&kMessageArgs, "message-args", {"0f99a40c-e962-4207-9e92-e3d542eff849"});
  args->text = Wide(text);
  Log("message " + text);
  page.waitingFor = id;
  const UINT_PTR mine = ++page.patience;
  PostMessageW(later, kProbe, 0, 0);  // taken by any message loop the handler runs
  ++inMessageEvent;
  for (auto& [token, h] : page.messageHandlers)
    Invoke(h, theWebView, static_cast<Object*>(args));
  --inMessageEvent;
  Release(args);
  Later(8000, [id, mine] {
    if (page.waitingFor == id && page.patience == mine) {
      Log("no-answer " + std::to_string(id));
      page.waitingFor = -1;
      NextLine();
    }
  });
}

long long IdOf(const std::string& message) {
  const std::size_t at = message.find("\"id\":");
  return at == std::string::npos ? -1 : std::atoll(message.c_str() + at + 5);
}
std::string NameOf(const std::string& message) {
  const std::size_t at = message.find("\"name\":\"");
  if (at == std::string::npos) return {};
  const std::size_t end = message.find('"', at + 8);
  return message.substr(at + 8, end - at - 8);
}

void NextLine() {
  while (!page.lines.empty() && !page.closed) {
    const std::string line = page.lines.front();
    page.lines.pop_front();
    if (line == "!drop" || line == "!newwindow") {
      const bool drop = line == "!drop";
      auto* args = Make<FlagArgs>(drop ? &kNavigationArgs : &kNewWindowArgs,
                                  drop ? "navigation-args" : "new-window-args", {});
      args->uri = drop ? L"file:///C:/Users/user/Downloads/dropped.html" : L"https://example.com/";
      for (auto& [token, h] : drop ? page.navigationHandlers : page.newWindowHandlers)
        Invoke(h, theWebView, static_cast<Object*>(args));
      Log(std::string(drop ? "drop cancelled=" : "new-window handled=") + (args->flag ? "1" : "0"));
      Release(args);
      continue;
    }
    if (line == "!ready") {
      Log("ready");
      const std::wstring go = Env(L"VESK_STANDIN_GO");
      auto poll = std::make_shared<std::function<void(int)>>();
      *poll = [go, poll](int left) {
        if (go.empty() || GetFileAttributesW(go.c_str()) != INVALID_FILE_ATTRIBUTES || left == 0) {
          Log("go");
          NextLine();
          return;
        }
        Later(50, [poll, left] { (*poll)(left - 1); });
      };
      (*poll)(600);
      return;
    }
    if (line.rfind("!raw ", 0) == 0) {
      SendMessageLine(line.substr(5), IdOf(line.substr(5)));
      return;
    }
    if (line.empty()) continue;
    const std::string name = NameOf(line);
    if (!page.glue || page.names.count(name) == 0) {
      Log("page-error " + name + " is not defined");
      continue;
    }
    SendMessageLine(line, IdOf(line));
    return;
  }
  if (page.lines.empty()) Log("page-done");
}

void LoadPageLines() {
  const std::wstring path = Env(L"VESK_STANDIN_PAGE");
  if (path.empty()) return;
  HANDLE f =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  std::string all;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0)
    all.append(buf, n);
  CloseHandle(f);
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) page.lines.push_back(line);
    start = end + 1;
  }
}

// The first document of a navigation: the start scripts confirmed by now, in their order.
void CreateDocument() {
  page.glue = false;
  page.names.clear();
  int applied = 0;
  for (const auto& s : page.scripts) {
    if (!s.confirmed) continue;
    Apply(s.text);
    ++applied;
    Log("document-script " + std::to_string(s.number) + " " + Short(s.text));
  }
  Log("document scripts=" + std::to_string(applied) + " glue=" + (page.glue ? "1" : "0") +
      " functions=" + std::to_string(page.names.size()));
  ShowFace();
  if (!page.loaded) {
    page.loaded = true;
    LoadPageLines();
    Later(20, [] { NextLine(); });
  }
}

// ---- ICoreWebView2 ---------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE WvSettings(Object* self, Object** out);
HRESULT STDMETHODCALLTYPE WvNavigateToString(Object*, LPCWSTR html) {
  Called("NavigateToString");
  const std::string text = Utf8(html);
  int pending = 0;
  for (const auto& s : page.scripts)
    pending += s.confirmed ? 0 : 1;
  Log("navigate bytes=" + std::to_string(text.size()) + " unconfirmed=" + std::to_string(pending));
  const std::size_t a = text.find("<title>");
  const std::size_t b = text.find("</title>");
  page.title = a != std::string::npos && b > a ? text.substr(a + 7, b - a - 7) : "";
  // The runtime asks its own handlers first, like any navigation.
  auto* args = Make<FlagArgs>(&kNavigationArgs, "navigation-args", {});
  args->uri = L"data:text/html;charset=utf-8;base64,";
  for (auto& [token, h] : page.navigationHandlers)
    Invoke(h, theWebView, static_cast<Object*>(args));
  const bool cancelled = args->flag != FALSE;
  Release(args);
  if (cancelled) {
    Log("navigate cancelled");
    return S_OK;
  }
  Later(0, [] { CreateDocument(); });
  return S_OK;
}
HRESULT STDMETHODCALLTYPE WvAddScript(Object*, LPCWSTR script, Handler* done) {
  Called("AddScriptToExecuteOnDocumentCreated");
  const int number = static_cast<int>(page.scripts.size()) + 1;
  page.scripts.push_back({number, Utf8(script)});
  Log("add-script " + std::to_string(number) + " " + Short(Utf8(script), 80));
  if (done != nullptr) {
    CheckIID(done, kScriptDoneIID, "add-script");
    Hold(done);
  }
  Later(delayMs, [number, done] {
    page.scripts[static_cast<std::size_t>(number - 1)].confirmed = true;
    Log("script-confirmed " + std::to_string(number));
    if (done != nullptr) {
      const std::wstring id = std::to_wstring(number);
      Invoke(done, S_OK, id.c_str());
      Drop(done);
    }
  });
  return S_OK;
}
HRESULT STDMETHODCALLTYPE WvExecuteScript(Object*, LPCWSTR script, Handler* done) {
  Called("ExecuteScript");
  const std::string text = Utf8(script);
  Apply(text);
  const std::string settle = "window.__vesk.settle(";
  if (text.rfind(settle, 0) == 0) {
    Log("answer " + Short(text, 400));
    ++page.answers;
    ShowFace();
    const long long id = std::atoll(text.c_str() + settle.size());
    if (id == page.waitingFor) {
      page.waitingFor = -1;
      Later(20, [] { NextLine(); });
    }
  } else {
    Log("execute " + Short(text));
  }
  if (done != nullptr) {
    Hold(done);
    Later(delayMs, [done] {
      Invoke(done, S_OK, L"null");
      Drop(done);
    });
  }
  return S_OK;
}
template <std::map<std::int64_t, Handler*> Page::*List>
HRESULT STDMETHODCALLTYPE WvAdd(Object*, Handler* h, std::int64_t* token) {
  Called("add-event");
  Hold(h);
  *token = page.nextToken++;
  (page.*List)[*token] = h;
  return S_OK;
}
template <std::map<std::int64_t, Handler*> Page::*List>
HRESULT STDMETHODCALLTYPE WvRemove(Object*, std::int64_t token) {
  Called("remove-event");
  auto it = (page.*List).find(token);
  if (it == (page.*List).end()) {
    Log("remove-unknown-token");
    return E_INVALIDARG;
  }
  Drop(it->second);
  (page.*List).erase(it);
  return S_OK;
}

const Vtbl kWebView = [] {
  Vtbl v = Traps(std::make_index_sequence<kSlots>());
  v.slot[3] = reinterpret_cast<Fn>(&WvSettings);
  v.slot[6] = reinterpret_cast<Fn>(&WvNavigateToString);
  v.slot[7] = reinterpret_cast<Fn>(&WvAdd<&Page::navigationHandlers>);
  v.slot[8] = reinterpret_cast<Fn>(&WvRemove<&Page::navigationHandlers>);
  v.slot[27] = reinterpret_cast<Fn>(&WvAddScript);
  v.slot[29] = reinterpret_cast<Fn>(&WvExecuteScript);
  v.slot[34] = reinterpret_cast<Fn>(&WvAdd<&Page::messageHandlers>);
  v.slot[35] = reinterpret_cast<Fn>(&WvRemove<&Page::messageHandlers>);
  v.slot[44] = reinterpret_cast<Fn>(&WvAdd<&Page::newWindowHandlers>);
  v.slot[45] = reinterpret_cast<Fn>(&WvRemove<&Page::newWindowHandlers>);
  return v;
}();

// ---- ICoreWebView2Settings (and Settings3 on the same object) ---------------------------------

template <int Slot>
HRESULT STDMETHODCALLTYPE SetFlag(Object*, BOOL on) {
  Called("settings");
  const char* name = Slot == 12 ? "devtools" : Slot == 14 ? "menus" : "accelerator-keys";
  Log(std::string("setting ") + name + "=" + (on ? "1" : "0"));
  return S_OK;
}
const Vtbl kSettings = [] {
  Vtbl v = Traps(std::make_index_sequence<kSlots>());
  v.slot[12] = reinterpret_cast<Fn>(&SetFlag<12>);
  v.slot[14] = reinterpret_cast<Fn>(&SetFlag<14>);
  v.slot[24] = reinterpret_cast<Fn>(&SetFlag<24>);
  return v;
}();

HRESULT STDMETHODCALLTYPE WvSettings(Object*, Object** out) {
  Called("get_Settings");
  *out = Make<Object>(&kSettings, "settings", {kSettingsIID, kSettings3IID});
  return S_OK;
}

// ---- ICoreWebView2Controller ------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE CtIsVisible(Object*, BOOL on) {
  Called("put_IsVisible");
  Log(std::string("visible ") + (on ? "1" : "0"));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE CtBounds(Object*, RECT r) {
  Called("put_Bounds");
  Log("bounds " + std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top));
  if (page.face != nullptr) {
    MoveWindow(page.face, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
  }
  return S_OK;
}
HRESULT STDMETHODCALLTYPE CtMoveFocus(Object*, int) {
  Called("MoveFocus");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE CtPositionChanged(Object*) {
  Called("NotifyParentWindowPositionChanged");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE CtClose(Object*) {
  Called("Close");
  Log("close");
  page.closed = true;
  for (auto* list : {&page.messageHandlers, &page.navigationHandlers, &page.newWindowHandlers}) {
    for (auto& [token, h] : *list)
      Drop(h);
    list->clear();
  }
  return S_OK;
}
HRESULT STDMETHODCALLTYPE CtWebView(Object*, Object** out) {
  Called("get_CoreWebView2");
  if (theWebView == nullptr) {
    theWebView = Make<Object>(&kWebView, "webview", {kWebViewIID});
  } else {
    AddRef(theWebView);
  }
  *out = theWebView;
  return S_OK;
}
const Vtbl kController = [] {
  Vtbl v = Traps(std::make_index_sequence<kSlots>());
  v.slot[4] = reinterpret_cast<Fn>(&CtIsVisible);
  v.slot[6] = reinterpret_cast<Fn>(&CtBounds);
  v.slot[12] = reinterpret_cast<Fn>(&CtMoveFocus);
  v.slot[23] = reinterpret_cast<Fn>(&CtPositionChanged);
  v.slot[24] = reinterpret_cast<Fn>(&CtClose);
  v.slot[25] = reinterpret_cast<Fn>(&CtWebView);
  return v;
}();

// ---- ICoreWebView2Environment -----------------------------------------------------------------

HRESULT STDMETHODCALLTYPE EnvCreateController(Object* self, HWND parent, Handler* done) {
  Called("CreateCoreWebView2Controller");
  Log("create-controller");
  CheckIID(done, kControllerDoneIID, "controller");
  Hold(done);
  AddRef(self);
  page.parent = parent;
  const bool fail = Env(L"VESK_STANDIN_FAIL") == L"controller";
  Later(delayMs, [self, done, parent, fail] {
    if (fail) {
      Log("controller-failed");
      Invoke(done, E_FAIL, static_cast<Object*>(nullptr));
      // A second, late answer to the same handler: the host has given up by then.
      Later(50, [done] {
        auto* late = Make<Object>(&kController, "controller", {kControllerIID});
        Log("controller-late");
        Invoke(done, S_OK, late);
        Release(late);
        Drop(done);
      });
    } else {
      if (IsWindow(parent)) {
        page.face = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_CENTER, 0, 0, 10,
                                    10, parent, nullptr, nullptr, nullptr);
      }
      auto* controller = Make<Object>(&kController, "controller", {kControllerIID});
      Log("controller");
      Invoke(done, S_OK, controller);
      Release(controller);
      Drop(done);
    }
    Release(self);
  });
  return S_OK;
}
const Vtbl kEnvironment = [] {
  Vtbl v = Traps(std::make_index_sequence<kSlots>());
  v.slot[3] = reinterpret_cast<Fn>(&EnvCreateController);
  return v;
}();

void ReportAlive() {
  std::string line = "alive";
  for (const auto& [kind, n] : alive)
    if (n != 0) line += " " + kind + "=" + std::to_string(n);
  Log(line);
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(bool checkRunningInstance, int runtimeType,
                                                PCWSTR userDataFolder, void* options,
                                                Handler* done) {
  uiThread = GetCurrentThreadId();
  const std::wstring delay = Env(L"VESK_STANDIN_DELAY_MS");
  delayMs = delay.empty() ? 0 : static_cast<UINT>(std::wcstoul(delay.c_str(), nullptr, 10));
  Log("environment check=" + std::to_string(checkRunningInstance ? 1 : 0) +
      " type=" + std::to_string(runtimeType) + " data=" + Utf8(userDataFolder) +
      " options=" + (options == nullptr ? "null" : "set"));
  WNDCLASSW wc = {};
  wc.lpfnWndProc = LaterProc;
  wc.lpszClassName = L"VeskStandInLater";
  RegisterClassW(&wc);
  later = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                          nullptr);
  if (done == nullptr || later == nullptr) return E_INVALIDARG;
  CheckIID(done, kEnvironmentDoneIID, "environment");
  Hold(done);
  Later(delayMs, [done] {
    auto* env = Make<Object>(&kEnvironment, "environment", {kEnvironmentIID});
    Invoke(done, S_OK, env);
    Release(env);
    Drop(done);
  });
  return S_OK;
}

// What Microsoft's WebView2Loader.dll exports: a copy of this file under that name beside a
// program shows whether the program loads a loader from its own folder.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(PCWSTR, PCWSTR, void*, Handler*) {
  Log("loader-beside-program-used");
  return E_FAIL;
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(self, path, MAX_PATH);
    Log("loaded " + Utf8(path));
  }
  if (reason == DLL_PROCESS_DETACH) ReportAlive();
  return TRUE;
}
