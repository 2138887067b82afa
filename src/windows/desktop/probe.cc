/*
 * Gathers the facts the install plan rests on. Collect asks wsl.exe for its status and
 * distribution list, runs the inspect script inside "Vesk" only when the list shows it, then
 * measures free space and looks for another vesk.exe. A step that fails leaves its fields at their
 * defaults rather than failing the probe.
 */
#include "desktop/probe.h"

#include <charconv>

#include "desktop/text.h"
#include "desktop/winpath.h"
#include "desktop/wsl.h"

namespace vesk::desktop {

// Each output line is a "KEY:value" that parseInspect matches. The ALPINE and MARKER lines print
// even for a missing file, with nothing after the colon, and the final exit 0 ends the script with
// status 0 whatever its tests gave.
const std::string_view kInspectScript =
    "#!/bin/sh\n"
    "echo \"ALPINE:$(cat /etc/alpine-release 2>/dev/null)\"\n"
    "echo \"MARKER:$(cat /etc/vesk-distro 2>/dev/null)\"\n"
    "[ -x /usr/local/bin/vesk ] && echo CLI:yes\n"
    "[ -x /usr/local/bin/veskd ] && echo DAEMON:yes\n"
    "for c in iptables ip nsenter umount ping; do\n"
    "  command -v \"$c\" >/dev/null 2>&1 || echo \"MISS:$c\"\n"
    "done\n"
    "exit 0\n";

namespace {

// Accepts one leading "+" and otherwise only a whole decimal int; "2x", "" and a lone "+" give
// nullopt.
std::optional<int> Atoi(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return ToLower(a) == ToLower(b);
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace

// Strips the default marker "*", takes the last field as version and the one before as state, and
// joins the rest with single spaces as the name. So "* My Distro  Running  2" gives "My Distro",
// "Running", 2, while a header row fails the version test and is skipped.
std::vector<Distro> ParseDistroList(std::string_view output) {
  std::vector<Distro> out;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string line = TrimSpace(output.substr(0, nl));
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    if (line.starts_with('*')) line = TrimSpace(std::string_view(line).substr(1));
    const std::vector<std::string> fields = Fields(line);
    if (fields.size() < 3) continue;
    const auto version = Atoi(fields.back());
    if (!version || (*version != 1 && *version != 2)) continue;
    Distro d;
    d.Version = *version;
    d.State = fields[fields.size() - 2];
    for (std::size_t i = 0; i + 2 < fields.size(); ++i) {
      if (i > 0) d.Name += ' ';
      d.Name += fields[i];
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<Distro> findDistro(const std::vector<Distro>& distros, std::string_view name) {
  for (const auto& d : distros) {
    if (EqualFold(d.Name, name)) return d;
  }
  return std::nullopt;
}

void parseInspect(std::string_view output, Probe& probe) {
  while (!output.empty()) {
    const auto nl = output.find('\n');
    const std::string line = TrimSpace(output.substr(0, nl));
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    const std::string_view l = line;
    if (l.starts_with("ALPINE:") || l.starts_with("MARKER:")) {
      // Text after either prefix sets Marker, so an Alpine release file alone also counts.
      if (l.size() > 7) probe.Marker = true;
    } else if (l == "CLI:yes") {
      probe.HasCLI = true;
    } else if (l == "DAEMON:yes") {
      probe.HasDaemon = true;
    } else if (l.starts_with("MISS:")) {
      std::string name = TrimSpace(l.substr(5));
      if (!name.empty()) probe.MissingCmds.push_back(std::move(name));
    }
  }
}

void inspectDistro(Host& host, Probe& probe) {
  const std::string script = winpath::Join(host.env.TempDir(), "vesk-inspect.sh");
  if (!host.files.WriteFile(script, kInspectScript)) return;
  const auto linuxPath = WindowsToWSL(script);
  if (!linuxPath) return;
  const WSLRun run = DistroExec(host, {"/bin/sh", *linuxPath});
  // Output is still parsed when the run gives no status, as long as there is some; only no status
  // together with blank output leaves the fields unset.
  if (!run.status && TrimSpace(run.output).empty()) return;
  parseInspect(run.output, probe);
}

std::pair<std::uint64_t, bool> diskFree(Host& host, const std::string& dir) {
  if (dir.empty()) return {0, false};
  // Walks up from dir to the nearest existing folder, so an install folder not yet created is
  // measured where it will be; the walk stops when Dir returns the path unchanged.
  for (std::string p = dir;;) {
    if (host.files.IsDir(p)) {
      const auto free = host.files.FreeBytes(p);
      if (!free) return {0, false};
      return {*free, true};
    }
    std::string parent = winpath::Dir(p);
    if (parent == p) return {0, false};
    p = std::move(parent);
  }
}

std::string findForeignCommand(Host& host, const std::string& dir) {
  const auto found = host.env.LookPath("vesk.exe");
  if (!found) return {};
  const auto foundAbs = host.env.Abs(*found);
  if (!foundAbs) return {};
  const auto mine = host.env.Abs(winpath::Join(dir, "vesk.exe"));
  // If the install's own path cannot be made absolute, the found one counts as foreign; the
  // comparison ignores letter case.
  if (!mine || !EqualFold(*foundAbs, *mine)) return *foundAbs;
  return {};
}

Result<Probe> Collect(Host& host, const std::string& dir) {
  Probe p;
  if (host.env.LookPath(std::string(kWSLExe))) {
    p.WSLExe = true;
    const WSLRun status = runWSL(host, {"--status"});
    const std::string text = ToLower(status.output);
    // Matching lower-cased text: the code or the word in English or Russian means virtualization
    // off, and either finding keeps WSLReady false.
    p.VirtualizationDisabled = Contains(text, "0x80370102") || Contains(text, "virtualization") ||
                               Contains(text, "виртуализац");
    p.NeedsReboot = Contains(text, "reboot") || Contains(text, "перезагруз");
    p.WSLReady = status.status.has_value() && !p.VirtualizationDisabled && !p.NeedsReboot;

    const WSLRun list = runWSL(host, {"-l", "-v"});
    p.Distros = ParseDistroList(list.output);
    if (findDistro(p.Distros, kDistroName)) inspectDistro(host, p);
  }
  std::tie(p.FreeBytes, p.FreeKnown) = diskFree(host, dir);
  p.ForeignVesk = findForeignCommand(host, dir);
  return p;
}

}  // namespace vesk::desktop
