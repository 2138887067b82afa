// The removal of what the installer created: the daemon is stopped, the app and the installer are
// ended, the distribution "Vesk" is unregistered when it is this system's own, the install folder
// and the per-user application folder leave the user's Path, and the shortcuts, helper files and
// folders are deleted. WSL itself and every other distribution stay. Keeps no state.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "desktop/host.h"
#include "util/error.h"

namespace vesk::desktop {

struct UninstallReport {
  bool DistroRemoved = false;  // "Vesk" was this system's own and is unregistered
  std::string DistroKept;      // "foreign" when a "Vesk" of someone else was left alone
};

/// Removes everything for the install folder; a failure carries the report as far as it got.
std::pair<UninstallReport, Status> Uninstall(Host& host, const std::string& dir);

/// "refuse to delete %s" for a drive root or a path of at most three characters.
[[nodiscard]] Status refuseBroadDelete(const std::string& dir);
/// Ends every process of the image name; the result is ignored.
void killImage(Host& host, std::string_view image);
/// Takes the folder and the per-user application folder out of the user's Path.
[[nodiscard]] Status dropInstallFromPath(Host& host, const std::string& dir);
/// The list without empty entries and without the folder (letter case and trailing separators
/// ignored).
std::string DropPathEntry(std::string_view list, std::string_view dir);
void removeShortcuts(Host& host);
void removeTempFiles(Host& host);
/// The whole folder when the distribution is gone and the folder is an installation of this
/// system; otherwise only the files and folders the installer and the programs write there.
[[nodiscard]] Status removeInstallTree(Host& host, const std::string& dir, bool distroGone);
/// The folder holds a program of this system and is none of the user's own folders (home,
/// Documents, Desktop, the application data roots, the temporary folder) nor one above them.
bool isInstallation(Host& host, const std::string& dir);

}  // namespace vesk::desktop
