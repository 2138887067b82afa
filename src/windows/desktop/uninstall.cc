/*
 * Uninstall runs the removal in order. It makes the folder absolute and refuses drive roots, then
 * stops the daemon and ends the app and installer. It unregisters the distribution only when the
 * probe finds this system's marker, and cleans the user's Path, shortcuts and temporary files.
 * Last it deletes the install tree and the per-user application folder. Folder comparisons go
 * through TrimSeparators and ToLower, so letter case and trailing separators do not matter. Most
 * steps ignore their errors; a failure of the path lookup, the probe, unregistering, the Path
 * update or the tree removal ends the run with the report so far.
 */
#include "desktop/uninstall.h"

#include "desktop/install.h"
#include "desktop/probe.h"
#include "desktop/settings.h"
#include "desktop/text.h"
#include "desktop/winpath.h"
#include "desktop/wsl.h"

namespace vesk::desktop {
namespace {

std::string TrimSeparators(std::string_view s) {
  while (!s.empty() && (s.back() == '\\' || s.back() == '/'))
    s.remove_suffix(1);
  return std::string(s);
}

bool SameFolder(std::string_view a, std::string_view b) {
  return ToLower(TrimSeparators(a)) == ToLower(TrimSeparators(b));
}

// dir is inside (or is) parent.
bool Within(std::string_view dir, std::string_view parent) {
  // The added backslash keeps C:\Vesk2 from counting as inside C:\Vesk.
  const std::string d = ToLower(TrimSeparators(dir));
  const std::string p = ToLower(TrimSeparators(parent));
  return d == p || d.starts_with(p + "\\");
}

// Files and folders the installer and the Windows programs write into the install folder; with
// the default folder the per-user files share it.
constexpr std::string_view kProgramFiles[] = {"vesk.exe", "VeskApp.exe", "VeskUninstall.exe",
                                              "vesk.ico"};
constexpr std::string_view kProgramFolders[] = {"stage", "cache", "setup-webview", "app-webview"};
constexpr std::string_view kDataFiles[] = {"settings.json", "veskd.log"};

// What marks a folder as one of the user's own: a profile root or a shell folder.
constexpr std::string_view kUserMarkers[] = {"NTUSER.DAT", "desktop.ini"};

// Always succeeds, and tries each listed name whether or not earlier ones failed.
Status RemoveListed(Host& host, const std::string& dir) {
  for (const auto name : kProgramFiles)
    IgnoreError(host.files.Remove(winpath::Join(dir, name)),
                "removal is best effort; what stays is listed by the next run");
  for (const auto name : kProgramFolders)
    IgnoreError(host.files.RemoveAll(winpath::Join(dir, name)), "removal is best effort");
  for (const auto name : kDataFiles)
    IgnoreError(host.files.Remove(winpath::Join(dir, name)), "removal is best effort");
  return {};
}

}  // namespace

Status refuseBroadDelete(const std::string& dir) {
  const std::string root = std::string(winpath::VolumeName(dir)) + "\\";
  if (ToLower(dir) == ToLower(root) || dir.size() <= 3) {
    return Fail(Errorf("refuse to delete {}", dir));
  }
  return {};
}

void killImage(Host& host, std::string_view image) {
  Child child;
  child.program = "taskkill.exe";
  // /F forces the end and /IM matches by image name; output is discarded.
  child.args = {"/F", "/IM", std::string(image)};
  hideConsole(child);
  child.streams = Streams::kDiscard;
  IgnoreError(host.processes.Run(child), "best effort, like every removal step");
}

std::string DropPathEntry(std::string_view list, std::string_view dir) {
  const std::string target = ToLower(TrimSeparators(TrimSpace(dir)));
  std::string out;
  while (true) {
    const auto semi = list.find(';');
    // With no semicolon left, substr takes the rest and the loop ends after this last entry.
    const std::string entry = TrimSpace(list.substr(0, semi));
    if (!entry.empty() && ToLower(TrimSeparators(entry)) != target) {
      if (!out.empty()) out += ';';
      out += entry;
    }
    if (semi == std::string_view::npos) break;
    list.remove_prefix(semi + 1);
  }
  return out;
}

Status dropInstallFromPath(Host& host, const std::string& dir) {
  auto current = host.registry.GetUserString(std::string(kEnvironmentKey), std::string(kPathValue));
  if (!current) return Fail(current.error());
  const std::string old = *current ? (*current)->text : std::string();
  // A missing value or an expandable one is written back as expandable; an existing plain string
  // stays plain.
  const std::uint32_t type = !*current || (*current)->type == kRegExpandSz ? kRegExpandSz : kRegSz;
  const std::string list = DropPathEntry(DropPathEntry(old, dir), appDir(host));
  if (auto wrote = host.registry.SetUserString(std::string(kEnvironmentKey),
                                               std::string(kPathValue), {list, type});
      !wrote) {
    return wrote;
  }
  // Running programs learn of the new Path only through this broadcast.
  return host.registry.BroadcastEnvironment();
}

void removeShortcuts(Host& host) {
  const std::string home = host.env.Getenv("USERPROFILE");
  if (!home.empty()) {
    // Both the local Desktop and a OneDrive-redirected one are tried; a name that is not there is
    // ignored.
    for (const auto& desk : {winpath::Join(home, "Desktop"),
                             winpath::Join(winpath::Join(home, "OneDrive"), "Desktop")}) {
      for (const std::string_view name : {"Vesk.lnk", "Uninstall Vesk.lnk", "Удалить Vesk.lnk"})
        IgnoreError(host.files.Remove(winpath::Join(desk, name)),
                    "a shortcut the user removed already is no failure");
    }
  }
  // The Start menu folder is removed only when APPDATA is set.
  if (!host.env.Getenv("APPDATA").empty())
    IgnoreError(host.files.RemoveAll(startMenuDir(host)), "removal is best effort");
}

void removeTempFiles(Host& host) {
  const std::string temp = host.env.TempDir();
  for (const std::string_view name : {"vesk.ico", "vesk-inspect.sh", "vesk-group.sh",
                                      "vesk-inventory.sh", "vesk-inventory-state.sh"})
    IgnoreError(host.files.Remove(winpath::Join(temp, name)),
                "temporary files; removal is best effort");
}

bool isInstallation(Host& host, const std::string& dir) {
  bool program = false;
  // At least one of the programs must be present; a folder holding only data files is not an
  // installation.
  for (const std::string_view name : {"VeskApp.exe", "vesk.exe", "VeskUninstall.exe"})
    program = program || host.files.Exists(winpath::Join(dir, name));
  if (!program) return false;
  for (const auto name : kUserMarkers) {
    if (host.files.Exists(winpath::Join(dir, name))) return false;
  }
  const std::string home = host.env.Getenv("USERPROFILE");
  std::vector<std::string> own = {host.env.TempDir(),
                                  host.env.Getenv("LOCALAPPDATA"),
                                  host.env.Getenv("APPDATA"),
                                  host.env.Getenv("SystemRoot"),
                                  host.env.Getenv("ProgramFiles"),
                                  host.env.Getenv("ProgramFiles(x86)"),
                                  host.env.Getenv("ProgramW6432"),
                                  host.env.Getenv("CommonProgramFiles"),
                                  host.env.Getenv("ProgramData"),
                                  host.env.Getenv("PUBLIC")};
  if (!home.empty()) {
    own.push_back(home);
    for (const std::string_view sub : {"Desktop", "Documents", "Downloads", "OneDrive"})
      own.push_back(winpath::Join(home, sub));
  }
  // Within(folder, dir) rejects dir when it is a user folder or lies above one, e.g. dir C:\Users
  // with home C:\Users\me.
  for (const auto& folder : own) {
    if (!folder.empty() && Within(folder, dir)) return false;
  }
  return true;
}

Status removeInstallTree(Host& host, const std::string& dir, bool distroGone) {
  if (distroGone && isInstallation(host, dir)) return host.files.RemoveAll(dir);
  return RemoveListed(host, dir);
}

std::pair<UninstallReport, Status> Uninstall(Host& host, const std::string& dir) {
  UninstallReport report;
  auto abs = host.env.Abs(dir);
  if (!abs) return {report, Fail(abs.error())};
  if (auto refused = refuseBroadDelete(*abs); !refused) return {report, refused};

  IgnoreError(StopDaemon(host), "a daemon that is not running is the goal anyway");
  // The app and the installer are ended before files are deleted, since Windows does not delete
  // the file of a running program.
  killImage(host, "VeskApp.exe");
  killImage(host, "VeskSetup.exe");

  auto probe = Collect(host, *abs);
  if (!probe) return {report, Fail(probe.error())};
  const auto distro = findDistro(probe->Distros, kDistroName);
  if (distro) {
    // Marker tells this system's distribution apart from a foreign one of the same name, which
    // stays registered.
    if (probe->Marker) {
      IgnoreError(runWSL(host, {"--terminate", std::string(kDistroName)}).status,
                  "unregistering below reports what matters");
      const WSLRun run = runWSL(host, {"--unregister", std::string(kDistroName)});
      if (!run.status) return {report, Fail(Errorf("unregister: {}", TrimSpace(run.output)))};
      report.DistroRemoved = true;
    } else {
      report.DistroKept = "foreign";
    }
  }
  if (auto dropped = dropInstallFromPath(host, *abs); !dropped) return {report, dropped};
  removeShortcuts(host);
  removeTempFiles(host);
  // No distribution at all counts as gone, so the whole tree may be removed.
  const bool distroGone = report.DistroRemoved || !distro;
  if (auto removed = removeInstallTree(host, *abs, distroGone); !removed) return {report, removed};
  const std::string data = appDir(host);
  // When the per-user folder is the install folder, the tree removal has already handled it.
  if (!SameFolder(data, *abs)) IgnoreError(host.files.RemoveAll(data), "removal is best effort");
  return {report, {}};
}

}  // namespace vesk::desktop
