/*
 * Supplies the Windows side of the app's Platform and Machine. AlreadyRunning keeps a named mutex
 * for a single instance, and Plumb wraps the view's native window in a Window, swaps its window
 * procedure for VeskWndProc and sets the icon. Window and VeskWndProc share file-level state that
 * Plumb sets: window, previous and taskbarCreated. Until Plumb has run, window is null and Decide
 * is told there is no app. Machine reads memory and CPU times, opens the folder dialog and hands
 * URLs to the shell.
 */
#include "cmd/vesk-app/plumbing_windows.h"

#include <dwmapi.h>
#include <shellapi.h>

#include <cstring>

#include "app/tray.h"
#include "brand/brand.h"
#include "desktop/settings.h"
#include "desktop/shell_windows.h"
#include "desktop/win_windows.h"
#include "desktop/winpath.h"

namespace vesk::app::win {
namespace {

using desktop::win::W;

// These asserts tie kNotifyFull and kNotifyShort to the real NOTIFYICONDATAW layout, because the
// tray callback copies a NotifyIcon record byte for byte into that struct.
static_assert(sizeof(NOTIFYICONDATAW) == kNotifyFull);
static_assert(offsetof(NOTIFYICONDATAW, guidItem) == kNotifyShort);
static_assert(sizeof(MEMORYSTATUSEX) == 64);

constexpr DWORD kDarkMode = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE, missing from MinGW's dwmapi.h

HANDLE mutex = nullptr;  // held until the process ends

// Loads a 32x32 icon from a file; a null result leaves icon_ null, so TrayIcon tries again on its
// next call.
HICON LoadIconFile(const std::string& path) {
  return static_cast<HICON>(
      LoadImageW(nullptr, W(path).c_str(), IMAGE_ICON, 32, 32, LR_LOADFROMFILE));
}

class Window;
Window* window = nullptr;  // the one the window procedure serves
// Holds the window procedure that Plumb replaced; any message VeskWndProc does not consume is
// passed on to it.
WNDPROC previous = nullptr;
UINT taskbarCreated = 0;  // RegisterWindowMessageW("TaskbarCreated")

class Window final : public app::Window {
 public:
  Window(desktop::Host& host, HWND hwnd, App& app)
      : host_(host),
        hwnd_(hwnd),
        app_(app),
        tray_(
            [](std::uint32_t command, NotifyIcon& record) -> Status {
              // Copies exactly sizeof NOTIFYICONDATAW bytes, which the static_assert above fixes
              // at kNotifyFull.
              NOTIFYICONDATAW n;
              std::memcpy(&n, &record, sizeof n);
              if (!Shell_NotifyIconW(command, &n)) {
                return Fail(desktop::win::LastError("Shell_NotifyIconW"));
              }
              return {};
            },
            [this](const std::string& text) {
              // The second callback writes tray failure text to tray.log in the app directory,
              // creating the directory first.
              const std::string dir = desktop::appDir(host_);
              IgnoreError(host_.files.MkdirAll(dir), "the tray log is a diagnostic; best effort");
              IgnoreError(host_.files.WriteFile(desktop::winpath::Join(dir, "tray.log"), text),
                          "the tray log is a diagnostic; best effort");
            }) {}

  void SetDarkTitle(bool dark) override {
    const BOOL on = dark ? TRUE : FALSE;
    (void)DwmSetWindowAttribute(hwnd_, kDarkMode, &on, sizeof on);
  }
  void AddTray() override {
    if (hwnd_ == nullptr) return;
    // The icon is loaded lazily, on the first add or recreate.
    tray_.Add(Handle(hwnd_), Handle(TrayIcon()));
  }
  void RemoveTray() override { tray_.Remove(Handle(hwnd_), Handle(icon_)); }
  void Retray() {
    if (hwnd_ == nullptr) return;
    // Called when Explorer rebuilds the taskbar, so the icon is put back.
    tray_.Recreate(Handle(hwnd_), Handle(TrayIcon()));
  }
  void Close() override { PostMessageW(hwnd_, WM_CLOSE, 0, 0); }

  void Show() {
    ShowWindow(hwnd_, SW_RESTORE);
    SetForegroundWindow(hwnd_);
  }
  void ShowMenu() {
    // The window is made foreground before the menu is tracked, so that the menu closes when the
    // user clicks outside it.
    SetForegroundWindow(hwnd_);
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return;
    AppendMenuW(menu, MF_STRING, kMenuOpen, W(kMenuOpenText).c_str());
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kMenuQuit, W(kMenuQuitText).c_str());
    POINT pt = {};
    GetCursorPos(&pt);
    // The result is compared with the menu command ids below, so kMenuFlags must make
    // TrackPopupMenu return the chosen id.
    const BOOL chosen = TrackPopupMenu(menu, kMenuFlags, pt.x, pt.y, 0, hwnd_, nullptr);
    DestroyMenu(menu);
    if (chosen == static_cast<BOOL>(kMenuOpen)) Show();
    if (chosen == static_cast<BOOL>(kMenuQuit)) app_.quit();
  }
  App& app() { return app_; }

 private:
  HICON TrayIcon() {
    if (icon_ == nullptr) {
      icon_ = LoadIconFile(desktop::winpath::Join(desktop::appDir(host_), "vesk.ico"));
    }
    return icon_;
  }
  template <typename P>
  static std::uint64_t Handle(P p) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
  }

  desktop::Host& host_;
  HWND hwnd_;
  App& app_;
  Tray tray_;
  HICON icon_ = nullptr;
};

LRESULT CALLBACK VeskWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Before Plumb sets window, app stays null, trayOn and quitting are false, and Decide learns
  // that no app exists.
  App* app = window != nullptr ? &window->app() : nullptr;
  const bool trayOn = app != nullptr && app->trayOn.load() == 1;
  const bool quitting = app != nullptr && app->quitting.load() == 1;
  switch (Decide(app != nullptr, msg, static_cast<std::uint64_t>(lp), trayOn, quitting,
                 taskbarCreated)) {
    case Proc::kHide:
      ShowWindow(hwnd, SW_HIDE);
      return 0;
    case Proc::kShow:
      window->Show();
      return 0;
    case Proc::kMenu:
      window->ShowMenu();
      return 0;
    case Proc::kSwallow:
      return 0;
    case Proc::kRetray:
      // Break rather than return: after re-adding the icon, the message still goes on to the
      // previous procedure.
      window->Retray();
      break;
    case Proc::kPass:
      break;
  }
  // previous is null when Plumb saw no window handle; DefWindowProcW then handles the message.
  if (previous != nullptr) return CallWindowProcW(previous, hwnd, msg, wp, lp);
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void SetWindowIcon(desktop::Host& host, HWND hwnd) {
  const std::string dir = desktop::appDir(host);
  // The directory is made here so that SetWindowIcon can write vesk.ico into it.
  IgnoreError(host.files.MkdirAll(dir), "writing into it reports the failure");
  desktop::SetWindowIcon(host, hwnd, desktop::winpath::Join(dir, "vesk.ico"), brand::ICO());
}

}  // namespace

bool Platform::AlreadyRunning() {
  HANDLE h = CreateMutexW(nullptr, FALSE, L"Local\\VeskApp");
  // GetLastError is checked even when a handle came back, because opening an existing mutex also
  // succeeds; that extra handle is closed and the other instance keeps its own.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    if (h != nullptr) CloseHandle(h);
    return true;
  }
  // Stored so the mutex stays held until the process ends.
  mutex = h;
  return false;
}

void Platform::messageBox(const std::string& text) {
  ::MessageBoxW(nullptr, W(text).c_str(), L"Vesk", MB_OK | MB_ICONINFORMATION);
}

std::unique_ptr<webview::WebView> Platform::CreateView(const webview::Options& opts) {
  return webview::Create(opts);
}

app::Window& Platform::Plumb(webview::WebView& view, App& app) {
  HWND hwnd = static_cast<HWND>(view.Window());
  auto w = std::make_unique<Window>(host_, hwnd, app);
  // The global is set before the procedure is swapped, so the first message VeskWndProc sees
  // already finds the app.
  window = w.get();
  if (hwnd != nullptr) {
    // Explorer sends this to every top-level window when it has made the taskbar again; an
    // elevated app (started by an elevated setup) lets it through from the lower level.
    taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
    if (taskbarCreated != 0) {
      (void)ChangeWindowMessageFilterEx(hwnd, taskbarCreated, MSGFLT_ALLOW, nullptr);
    }
    // SetWindowLongPtrW returns the old procedure, which is kept for chaining.
    previous = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(VeskWndProc)));
  }
  SetWindowIcon(host_, hwnd);
  // The Platform owns the Window, and the global window points into it, so it lives as long as the
  // Platform.
  window_ = std::move(w);
  return *window_;
}

// No destructor, exit handler or DLL detach runs: the tasks left behind still use the objects
// they would tear down.
void Platform::Abandon() {
  TerminateProcess(GetCurrentProcess(), 0);
}

std::optional<Memory> Machine::MemoryStatus() {
  MEMORYSTATUSEX m = {};
  // dwLength must be set before the call.
  m.dwLength = sizeof m;
  if (!GlobalMemoryStatusEx(&m)) return std::nullopt;
  return Memory{m.ullTotalPhys, m.ullAvailPhys};
}

std::optional<Times> Machine::SystemTimes() {
  FILETIME idle, kernel, user;
  if (!GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
  auto n = [](const FILETIME& f) {
    // Joins the two 32-bit halves into one count of 100-nanosecond ticks.
    return (static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
  };
  return Times{n(idle), n(kernel), n(user)};
}

std::string Machine::BrowseFolder(void* owner, const std::string& title) {
  return desktop::BrowseFolder(static_cast<HWND>(owner), title);
}

Status Machine::OpenURL(const std::string& url) {
  // The shell's open of a URL starts the default browser; a result above 32 is success.
  const auto done = reinterpret_cast<INT_PTR>(ShellExecuteW(
      nullptr, L"open", desktop::win::W(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW returns a value of 32 or less on failure.
  if (done <= 32) return Fail(Error(desktop::win::ErrorText(GetLastError())));
  return {};
}

}  // namespace vesk::app::win
