// The machine probe shared by the installer and the uninstaller: whether WSL is usable, which
// distributions exist, what the distribution "Vesk" holds, free space at the install folder and
// another vesk.exe on the search path. Owns the helper script vesk-inspect.sh in the temporary
// folder (rewritten on every use). A Probe is a plain value owned by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/host.h"
#include "util/error.h"

namespace vesk::desktop {

struct Distro {
  std::string Name;  // may contain spaces
  int Version = 0;   // 1 or 2
  std::string State;
};

struct Probe {
  bool WSLExe = false;
  bool WSLReady = false;
  bool NeedsReboot = false;
  bool VirtualizationDisabled = false;
  std::vector<Distro> Distros;
  // Filled only when a distribution "Vesk" exists.
  bool Marker = false;
  bool HasCLI = false;
  bool HasDaemon = false;
  std::vector<std::string> MissingCmds;
  std::uint64_t FreeBytes = 0;
  bool FreeKnown = false;
  std::string ForeignVesk;
};

/// The probe of the machine for an install folder; never fails, partial failures leave the
/// matching fields false or empty.
[[nodiscard]] Result<Probe> Collect(Host& host, const std::string& dir);
/// The rows of "wsl.exe -l -v" with version 1 or 2.
std::vector<Distro> ParseDistroList(std::string_view output);
/// The first distribution whose name equals name without regard to letter case.
std::optional<Distro> findDistro(const std::vector<Distro>& distros, std::string_view name);
/// Runs the inspect script inside "Vesk" and fills Marker, HasCLI, HasDaemon and MissingCmds.
void inspectDistro(Host& host, Probe& probe);
/// Applies the output of the inspect script to the probe.
void parseInspect(std::string_view output, Probe& probe);
/// Bytes free for the user at the nearest existing folder of dir, and whether that is known.
std::pair<std::uint64_t, bool> diskFree(Host& host, const std::string& dir);
/// Another vesk.exe on the search path than the one in dir, or empty.
std::string findForeignCommand(Host& host, const std::string& dir);

/// The script vesk-inspect.sh.
extern const std::string_view kInspectScript;

}  // namespace vesk::desktop
