// What the app reaches through seams, so that its logic runs on Linux in tests: the Linux side
// (wsl.exe into the distribution on Windows, the programs themselves in tests), the machine's
// load figures and folder dialog, and the window plumbing of the tray icon and title bar.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "desktop/inventory.h"
#include "desktop/wsl.h"
#include "util/error.h"

namespace vesk::app {

/// Everything the app does inside Linux. Each call blocks; the app makes them only from
/// background tasks.
class Distro {
 public:
  virtual ~Distro() = default;
  virtual bool Ready() = 0;
  virtual bool DaemonRunning() = 0;
  /// Starts the daemon and waits until it answers; a stop request ends the wait early.
  [[nodiscard]] virtual Status StartDaemon(std::stop_token stop) = 0;
  [[nodiscard]] virtual Status StopDaemon() = 0;
  /// Runs the Linux client with the arguments, in the folder cwd when it is not empty.
  virtual desktop::WSLRun Linux(const std::string& cwd, const std::vector<std::string>& args) = 0;
  /// Runs the daemon's program with the arguments as root; it works while no daemon runs.
  virtual desktop::WSLRun Veskd(const std::vector<std::string>& args) = 0;
  virtual desktop::Inventory ReadInventory() = 0;
};

/// Windows memory figures (the memory-status record's totalPhys and availPhys).
struct Memory {
  std::uint64_t totalPhys = 0;
  std::uint64_t availPhys = 0;
};

/// Windows system times, 100-nanosecond units; kernel time includes idle time.
struct Times {
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

class Machine {
 public:
  virtual ~Machine() = default;
  virtual std::optional<Memory> MemoryStatus() = 0;
  virtual std::optional<Times> SystemTimes() = 0;
  /// The shell's folder dialog owned by the window; "" for cancel. On the window thread.
  virtual std::string BrowseFolder(void* owner, const std::string& title) = 0;
  /// The shell's open of a URL: the default browser shows it. On the window thread.
  [[nodiscard]] virtual Status OpenURL(const std::string& url) = 0;
};

/// The window plumbing the app drives; every call on the window thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual void SetDarkTitle(bool dark) = 0;
  virtual void AddTray() = 0;
  virtual void RemoveTray() = 0;
  /// Posts the close request to the window.
  virtual void Close() = 0;
};

}  // namespace vesk::app
