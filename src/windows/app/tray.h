// The tray icon's record and the decisions of the window procedure, apart from Win32 so that
// they are tested on Linux: the notification-icon record as Windows lays it out on x64 (976
// bytes, 952 without its last two fields), add-or-modify with the short-record retry and the
// failure note in tray.log, and what a close request, a tray click and a menu choice do.
// Holds `added` (the icon is in the notification area); used only on the window thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vesk::app {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0, data3 = 0;
  std::uint8_t data4[8] = {};
};

/// NOTIFYICONDATAW of 64-bit Windows, field for field.
struct NotifyIcon {
  std::uint32_t size = 0;
  std::uint64_t wnd = 0;
  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  std::uint32_t callback = 0;
  std::uint64_t icon = 0;
  char16_t tip[128] = {};
  std::uint32_t state = 0, stateMask = 0;
  char16_t info[256] = {};
  std::uint32_t version = 0;
  char16_t infoTitle[64] = {};
  std::uint32_t infoFlags = 0;
  Guid guid;
  std::uint64_t balloon = 0;
};

inline constexpr std::uint32_t kNotifyFull = 976;
inline constexpr std::uint32_t kNotifyShort = 952;  // without guid and balloon
static_assert(sizeof(NotifyIcon) == kNotifyFull);
static_assert(offsetof(NotifyIcon, guid) == kNotifyShort);

inline constexpr std::uint32_t kNimAdd = 0, kNimModify = 1, kNimDelete = 2;
inline constexpr std::uint32_t kWmClose = 16;
inline constexpr std::uint32_t kTrayMessage = 0x8001;  // WM_APP + 1
inline constexpr std::uint32_t kMenuOpen = 1, kMenuQuit = 2;
inline constexpr std::uint32_t kMenuFlags = 0x128;  // return the command, bottom and right aligned
inline constexpr std::string_view kMenuOpenText = "Открыть Vesk";
inline constexpr std::string_view kMenuQuitText = "Выключить Vesk";

/// The record: size 976, id 1, flags 7 (message, icon, tip), callback 0x8001, tip "Vesk".
NotifyIcon nid(std::uint64_t wnd, std::uint64_t icon);

/// The notification-area icon.
class Tray {
 public:
  /// notify is Shell_NotifyIconW; note records a failure's text (tray.log).
  using Notify = std::function<Status(std::uint32_t command, NotifyIcon& record)>;
  Tray(Notify notify, std::function<void(const std::string&)> note)
      : notify_(std::move(notify)), note_(std::move(note)) {}

  /// Adds the icon, or modifies it when it is there; retried once with the short record.
  void Add(std::uint64_t wnd, std::uint64_t icon);
  /// Deletes the icon when it is there.
  void Remove(std::uint64_t wnd, std::uint64_t icon);
  /// Adds the icon anew after the taskbar was made again (Explorer restarted): whatever was in
  /// the notification area is gone, so the icon is added rather than modified.
  void Recreate(std::uint64_t wnd, std::uint64_t icon);
  bool added() const { return added_; }

 private:
  Notify notify_;
  std::function<void(const std::string&)> note_;
  bool added_ = false;
};

enum class Proc {
  kPass,     // to the previous window procedure
  kHide,     // hide the window, answer 0
  kShow,     // restore and bring to the front, answer 0
  kMenu,     // the tray menu, answer 0
  kSwallow,  // answer 0
  kRetray,   // add the tray icon anew, then to the previous window procedure
};

/// What the window procedure does with a message; app says an app is remembered. taskbarCreated
/// is the number Windows gave the message "TaskbarCreated" (0 when it has none), which every
/// top-level window receives when the taskbar is made again.
Proc Decide(bool app, std::uint32_t msg, std::uint64_t lparam, bool trayOn, bool quitting,
            std::uint32_t taskbarCreated = 0);

}  // namespace vesk::app
