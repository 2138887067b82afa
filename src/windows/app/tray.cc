/*
 * Fills the notification-icon record and drives the shell through Tray, whose added_ flag picks
 * between add and modify. Decide maps each window message to the window procedure's action.
 */
#include "app/tray.h"

namespace vesk::app {

NotifyIcon nid(std::uint64_t wnd, std::uint64_t icon) {
  NotifyIcon n;
  n.size = kNotifyFull;
  n.wnd = wnd;
  n.id = 1;
  n.flags = 7;
  n.callback = kTrayMessage;
  n.icon = icon;
  const std::u16string_view tip = u"Vesk";
  // The tip starts zeroed, so copying four characters leaves it terminated.
  tip.copy(n.tip, tip.size());
  return n;
}

void Tray::Add(std::uint64_t wnd, std::uint64_t icon) {
  if (wnd == 0) return;
  NotifyIcon n = nid(wnd, icon);
  // Once the icon is in, Add modifies it instead of adding a second one.
  const std::uint32_t command = added_ ? kNimModify : kNimAdd;
  Status done = notify_(command, n);
  if (!done) {
    // Windows before Vista knows only the record without guid and balloon.
    n.size = kNotifyShort;
    done = notify_(command, n);
  }
  if (done) {
    added_ = true;
  } else {
    note_(done.error().message());
  }
}

void Tray::Remove(std::uint64_t wnd, std::uint64_t icon) {
  if (!added_ || wnd == 0) return;
  NotifyIcon n = nid(wnd, icon);
  (void)notify_(kNimDelete, n);
  added_ = false;
}

void Tray::Recreate(std::uint64_t wnd, std::uint64_t icon) {
  added_ = false;
  Add(wnd, icon);
}

Proc Decide(bool app, std::uint32_t msg, std::uint64_t lparam, bool trayOn, bool quitting,
            std::uint32_t taskbarCreated) {
  if (taskbarCreated != 0 && msg == taskbarCreated) {
    return app && trayOn && !quitting ? Proc::kRetray : Proc::kPass;
  }
  // With the tray on, a close only hides the window; once quitting is set, the close goes through.
  if (msg == kWmClose && app && trayOn && !quitting) return Proc::kHide;
  if (msg == kTrayMessage && app) {
    switch (lparam) {
      case 514:  // left button up
      case 515:  // left double click
        return Proc::kShow;
      case 517:  // right button up
        return Proc::kMenu;
      default:
        return Proc::kSwallow;
    }
  }
  return Proc::kPass;
}

}  // namespace vesk::app
