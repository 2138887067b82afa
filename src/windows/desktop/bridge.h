// vesk.exe: the Windows console bridge. After checking that the distribution "Vesk" answers and
// its daemon runs, it runs the Linux client there through wsl.exe, in the Linux folder of the
// current Windows folder, with its own standard streams, and ends with the client's exit status.
// "--app" starts the desktop app instead. Its own messages are Russian. Holds no state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/host.h"
#include "util/error.h"

namespace vesk::bridge {

/// "daemon reported an error": never printed.
extern const Error& errRemote;

/// Forwards the arguments; the result is the exit status (the client's own when it failed).
[[nodiscard]] Result<std::uint32_t> runWindows(desktop::Host& host,
                                               const std::vector<std::string>& args);
/// Fails with the Russian message when the distribution or the daemon does not answer.
[[nodiscard]] Status requireDaemon(desktop::Host& host);
/// Starts VeskApp.exe from this program's folder, detached, and does not wait.
[[nodiscard]] Status launchApp(desktop::Host& host);
/// The wsl.exe child of a forwarded command: inherited streams, no console window; with
/// shareConsole, attached to this program's console instead, so that wsl.exe gives the Linux
/// client a terminal.
desktop::Child wslCmd(desktop::Host& host, const std::vector<std::string>& args,
                      bool shareConsole = false);
/// True for an interactive exec (`exec -it ...`), which needs the console itself.
bool interactive(const std::vector<std::string>& args);
/// The wsl.exe arguments that run the Linux client in the working folder.
std::vector<std::string> cliArgs(desktop::Host& host, const std::string& cwd,
                                 const std::vector<std::string>& args);
/// VESK_WSL_DISTRO, or "Vesk" when it is empty or unset.
std::string distroName(desktop::Host& host);

/// The whole program: the exit status, with messages written through writeErr.
std::uint32_t Main(desktop::Host& host, const std::vector<std::string>& args,
                   const std::function<void(std::string_view)>& writeErr);

}  // namespace vesk::bridge
