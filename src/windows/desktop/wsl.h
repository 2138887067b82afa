// The one place that builds wsl.exe command lines: commands as root inside the distribution
// "Vesk", the daemon's start, status and stop there, and Windows paths as the distribution sees
// them. Owns the daemon output file veskd.log (appended to, never truncated) and the helper script
// vesk-group.sh in the temporary folder (rewritten on every use). Every call blocks until wsl.exe
// has finished, so windowed programs call these only from background tasks.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/host.h"
#include "util/error.h"

namespace vesk::desktop {

inline constexpr std::string_view kWSLExe = "wsl.exe";
inline constexpr std::string_view kDistroName = "Vesk";
inline constexpr std::string_view kLinuxUser = "root";
// The command follows as an argument list run directly. After "--" wsl.exe would hand the rest of
// the command line to the distribution's shell, which would read paths and arguments again as
// shell text ("O'Brien" breaks the quoting; "$", ";" or "&" in a folder or name run as root).
inline constexpr std::string_view kExec = "--exec";
inline constexpr std::string_view kDaemonPath = "/usr/local/bin/veskd";
inline constexpr std::string_view kClientPath = "/usr/local/bin/vesk";
inline constexpr std::string_view kLxssKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Lxss";

/// What a wsl.exe run printed (standard output and error together, as UTF-8) and how it ended:
/// a start failure or "exit status N". The output is kept in both cases.
struct WSLRun {
  std::string output;
  Status status;
};

/// wsl.exe's output as UTF-8. The wsl.exe of Windows 10 prints its own texts in UTF-16 whatever
/// WSL_UTF8 says: output that begins with the UTF-16 byte-order mark, or holds a NUL byte (which
/// no text in UTF-8 does), is decoded as UTF-16 (little-endian; a last odd byte becomes U+FFFD).
/// Anything else is returned unchanged.
std::string WSLText(std::string raw);

/// Runs wsl.exe with exactly these arguments, without a console window; the output is WSLText.
WSLRun runWSL(Host& host, const std::vector<std::string>& args);
/// This process's environment without any WSL_UTF8 entry, then "WSL_UTF8=1".
std::vector<std::string> WSLEnv(Host& host);
/// Marks WSL's first-run welcome as done for the current user; failures are ignored.
void suppressWSLWelcome(Host& host);
/// Short-lived children: hidden window, no console, not detached.
void hideConsole(Child& child);
/// Long-lived children: hidden window, no console, a process group of their own.
void detached(Child& child);

/// Runs the arguments as root inside "Vesk".
WSLRun DistroExec(Host& host, const std::vector<std::string>& args);
/// Runs the Linux client with the arguments, in the Linux folder of cwd when it is not empty.
WSLRun Linux(Host& host, const std::string& cwd, const std::vector<std::string>& args);
/// The distribution starts and runs a trivial command.
bool DistroReady(Host& host);
/// The daemon answers its status request.
bool DaemonRunning(Host& host);
/// Starts the daemon when it is not running and waits up to 25 s until it answers. A stop request
/// ends the wait early with ErrCanceled (the started daemon is left to come up).
[[nodiscard]] Status StartDaemon(Host& host, std::stop_token stop = {});
/// Stops the daemon when it is running.
[[nodiscard]] Status StopDaemon(Host& host);
/// Creates the Linux group "vesk", which owns the daemon's socket; best effort.
void ensureVeskGroup(Host& host);
/// veskd.log in the per-user application folder (the folder is created, failure ignored).
std::string logPath(Host& host);

/// A drive path as the distribution mounts it: C:\Users\x becomes /mnt/c/Users/x.
[[nodiscard]] Result<std::string> WindowsToWSL(std::string_view path);

/// The arguments that run a command as root inside "Vesk".
std::vector<std::string> distroArgs(std::vector<std::string> command);

}  // namespace vesk::desktop
