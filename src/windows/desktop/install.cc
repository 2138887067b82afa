/*
 * Carries out the install plan on a Windows machine, from the probe through to the finished
 * shortcuts. Install checks the folder, then probes the machine with Collect and turns the result
 * into a plan with Decide. If the plan asks for it, it downloads the Alpine archive into
 * dir\cache. Next it either switches an existing distribution to WSL2 or enables WSL and imports a
 * new one into dir\distro. Inside Linux it runs either the full bootstrap or the update-only
 * script from dir\stage, then writes the Windows programs, shortcuts, user Path and language. Each
 * step returns a Status, and Install stops at the first failure after reporting progress at fixed
 * percentages.
 */
#include "desktop/install.h"

#include <algorithm>

#include "desktop/lang.h"
#include "desktop/plan.h"
#include "desktop/probe.h"
#include "desktop/settings.h"
#include "desktop/text.h"
#include "desktop/winpath.h"
#include "desktop/wsl.h"

namespace vesk::desktop {

// Allocated with new and never deleted, so the reference stays valid for the whole run, including
// during static destruction.
const Error& ErrNeedAdmin =
    *new Error("нужны права администратора, чтобы включить подсистему Linux");
const Error& ErrReboot = *new Error(
    "перезагрузите компьютер и снова откройте установщик Vesk. Скачанные файлы уже лежат в "
    "выбранной папке");

// Takes the stage folder as $1, as runStageScript passes it. set -eu stops at the first failing
// copy, while the trailing "|| true" keeps an existing group vesk from failing the update.
const std::string_view kUpdateScript =
    "#!/bin/sh\n"
    "set -eu\n"
    "stage=$1\n"
    "mkdir -p /usr/local/bin\n"
    "cp \"$stage/vesk\" /usr/local/bin/vesk\n"
    "cp \"$stage/veskd\" /usr/local/bin/veskd\n"
    "chmod 755 /usr/local/bin/vesk /usr/local/bin/veskd\n"
    "addgroup -S vesk 2>/dev/null || true\n";

namespace {

constexpr std::string_view kDownloadText = "Скачиваю Alpine, около 4 МБ";

// Folds the parts left to right through winpath::Join. For example, home with {"OneDrive",
// "Desktop"} becomes Join(Join(home, "OneDrive"), "Desktop").
std::string JoinAll(std::string base, std::initializer_list<std::string_view> parts) {
  for (const auto part : parts)
    base = winpath::Join(base, part);
  return base;
}

// The command's own words when it printed any, else how the run ended.
std::string Explain(const WSLRun& run) {
  std::string text = TrimSpace(run.output);
  // The status message is used only when the output is empty and the run failed; a successful
  // silent run gives an empty string.
  if (text.empty() && !run.status) text = run.status.error().message();
  return text;
}

// Turns CRLF and lone CR into LF so /bin/sh in the distribution never sees a stray \r at a line
// end. For example, "a\r\nb\rc" becomes "a\nb\nc".
std::string NormalizeLineEnds(std::string_view script) {
  std::string out;
  out.reserve(script.size());
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < script.size() && script[i + 1] == '\n') ++i;
    } else {
      out.push_back(script[i]);
    }
  }
  return out;
}

// Maps the download onto the 8–50 band of the overall bar, and an unknown (negative) total stays
// at 8. For example, 2 MB of 4 MB gives 8 + 2·42/4 = 29. A zero total returns 50 before any
// division.
int DownloadPercent(std::int64_t received, std::int64_t total) {
  if (total < 0) return 8;
  if (received < total) return 8 + static_cast<int>(received * 42 / total);
  return 50;
}

}  // namespace

void report(const Options& o, int percent, std::string_view text) {
  if (!o.Progress) return;
  o.Progress(std::clamp(percent, 0, 100), std::string(text));
}

Status Install(Installer& in, std::stop_token stop, const Options& o) {
  Host& host = in.host;
  // An empty folder is rejected before anything on the machine is touched.
  if (o.Dir.empty()) return Fail(Error("не выбрана папка"));
  if (auto made = host.files.MkdirAll(o.Dir); !made) return made;

  report(o, 2, "Проверяю, что уже установлено");
  auto probe = Collect(host, o.Dir);
  if (!probe) return Fail(probe.error());
  const Plan plan = Decide(*probe);
  if (plan.Kind == KindBlock) return Fail(Error(TrimSpace(plan.Text())));
  // Elevation is demanded only when the plan needs it, so a plain update runs without admin
  // rights.
  if (plan.NeedAdmin && !host.env.Elevated()) return Fail(ErrNeedAdmin);

  // The archive path is computed even without a download, because importDistro reads the archive
  // from the cache.
  const std::string cache = winpath::Join(o.Dir, "cache");
  const std::string archive = winpath::Join(cache, kRootfsFile);
  if (plan.Download) {
    if (auto made = host.files.MkdirAll(cache); !made) return made;
    report(o, 8, kDownloadText);
    auto got = DownloadRootfs(host, in.http, in.rootfs, stop, archive,
                              [&](std::int64_t received, std::int64_t total) {
                                report(o, DownloadPercent(received, total), kDownloadText);
                              });
    if (!got) return got;
  }
  // Cancellation is checked only between steps; the download itself receives the stop token.
  if (stop.stop_requested()) return Fail(ErrCanceled);

  // An existing distribution is converted only when it is on version 1; otherwise a new one is
  // imported.
  if (const auto distro = findDistro(probe->Distros, kDistroName)) {
    if (distro->Version == 1) {
      report(o, 62, "Переключаю дистрибутив Vesk на WSL2");
      const WSLRun run = runWSL(host, {"--set-version", std::string(kDistroName), "2"});
      if (!run.status) return Fail(Errorf("не удалось включить WSL2: {}", TrimSpace(run.output)));
    }
  } else {
    // After enabling WSL the machine is probed again. A pending reboot or a still-unready WSL
    // returns ErrReboot so the user restarts and runs the installer again.
    if (!probe->WSLReady) {
      report(o, 52, "Включаю подсистему Linux. Windows может спросить подтверждение");
      if (auto on = enableWSL(host); !on) return on;
      auto again = Collect(host, o.Dir);
      if (!again) return Fail(again.error());
      if (again->NeedsReboot || !again->WSLReady) return Fail(ErrReboot);
    }
    report(o, 62, "Создаю дистрибутив Vesk");
    if (auto imported = importDistro(host, o.Dir, archive); !imported) return imported;
  }
  if (stop.stop_requested()) return Fail(ErrCanceled);

  // A ready install only replaces the Linux programs through kUpdateScript; any other plan runs
  // the bootstrap script carried in Files.
  if (plan.Kind == KindReady) {
    report(o, 78, "Обновляю программы Vesk, систему заново не качаю");
    if (auto copied = copyBinaries(host, o.Dir, o.Files); !copied) return copied;
  } else {
    report(o, 78, "Ставлю iptables, ip и nsenter внутри Linux");
    if (auto done = bootstrap(host, o.Dir, o.Files); !done) return done;
  }

  report(o, 90, "Кладу команду vesk и приложение в выбранную папку");
  // Must come before createShortcut, which links the uninstaller only if VeskUninstall.exe already
  // exists.
  if (auto wrote = writeWindowsPrograms(host, o.Dir, o.Files); !wrote) return wrote;
  if (auto linked = createShortcut(host, o.Dir, o.Lang); !linked) return linked;
  if (auto onPath = prependUserPath(host, o.Dir); !onPath) return onPath;
  IgnoreError(rememberLanguage(host, o.Lang),
              "the language choice is a convenience for the next start");

  if (o.LaunchApp) {
    report(o, 96, "Запускаю приложение Vesk");
    if (auto started = launchApp(host, o.Dir); !started) return started;
  }
  report(o, 100, "Готово");
  return {};
}

Status enableWSL(Host& host) {
  const WSLRun run = runWSL(host, {"--install", "--no-distribution"});
  const std::string text = ToLower(run.output);
  // The output is searched for a restart request in English or Russian before the exit status is
  // looked at, so a reboot message takes priority even when the command reports success.
  if (text.find("reboot") != std::string::npos || text.find("перезагруз") != std::string::npos) {
    return Fail(ErrReboot);
  }
  if (run.status) return {};
  return Fail(Errorf("не удалось включить подсистему Linux: {}", Explain(run)));
}

Status importDistro(Host& host, const std::string& dir, const std::string& archive) {
  const std::string target = winpath::Join(dir, "distro");
  // The folder is created first so ReadDir succeeds on a first run. A non-empty folder then fails
  // instead of being imported over.
  if (auto made = host.files.MkdirAll(target); !made) return made;
  auto inside = host.files.ReadDir(target);
  if (!inside) return Fail(inside.error());
  if (!inside->empty()) {
    return Fail(Errorf("папка {} не пустая, импорт в неё затёр бы чужие файлы", target));
  }
  const WSLRun run =
      runWSL(host, {"--import", std::string(kDistroName), target, archive, "--version", "2"});
  if (!run.status) return Fail(Errorf("не удалось создать дистрибутив: {}", TrimSpace(run.output)));
  return {};
}

// Rewrites both programs on every call; bootstrap and copyBinaries share it.
Result<std::string> writeStage(Host& host, const std::string& dir, const Files& f) {
  const std::string stage = winpath::Join(dir, "stage");
  if (auto made = host.files.MkdirAll(stage); !made) return Fail(made.error());
  if (auto w = host.files.WriteFile(winpath::Join(stage, "vesk"), f.LinuxCLI); !w) {
    return Fail(w.error());
  }
  if (auto w = host.files.WriteFile(winpath::Join(stage, "veskd"), f.LinuxDaemon); !w) {
    return Fail(w.error());
  }
  return stage;
}

// The script is written beside the staged programs, and both paths are converted to WSL paths. It
// then runs as "/bin/sh script stage", so the script receives the stage folder as $1.
Status runStageScript(Host& host, const std::string& stage, std::string_view script) {
  const std::string path = winpath::Join(stage, "bootstrap.sh");
  if (auto w = host.files.WriteFile(path, NormalizeLineEnds(script)); !w) return w;
  auto linuxScript = WindowsToWSL(path);
  if (!linuxScript) return Fail(linuxScript.error());
  auto linuxStage = WindowsToWSL(stage);
  if (!linuxStage) return Fail(linuxStage.error());
  const WSLRun run = DistroExec(host, {"/bin/sh", *linuxScript, *linuxStage});
  if (!run.status) return Fail(Errorf("установка внутри Linux не удалась: {}", Explain(run)));
  return {};
}

Status bootstrap(Host& host, const std::string& dir, const Files& f) {
  auto stage = writeStage(host, dir, f);
  if (!stage) return Fail(stage.error());
  // Differs from copyBinaries only in the script it runs.
  return runStageScript(host, *stage, f.Bootstrap);
}

Status copyBinaries(Host& host, const std::string& dir, const Files& f) {
  auto stage = writeStage(host, dir, f);
  if (!stage) return Fail(stage.error());
  return runStageScript(host, *stage, kUpdateScript);
}

Status writeWindowsPrograms(Host& host, const std::string& dir, const Files& f) {
  // vesk.exe and VeskApp.exe are always written, while the icon and uninstaller are written only
  // when the payload carries them.
  if (auto w = host.files.WriteFile(winpath::Join(dir, "vesk.exe"), f.WindowsCLI); !w) return w;
  if (!f.Icon.empty()) {
    if (auto w = host.files.WriteFile(winpath::Join(dir, "vesk.ico"), f.Icon); !w) return w;
  }
  if (!f.Uninstall.empty()) {
    if (auto w = host.files.WriteFile(winpath::Join(dir, "VeskUninstall.exe"), f.Uninstall); !w) {
      return w;
    }
  }
  return host.files.WriteFile(winpath::Join(dir, "VeskApp.exe"), f.WindowsApp);
}

std::string uninstallLinkName(std::string_view lang) {
  // The result is also the link's file name, so each language writes a differently named file in
  // the Start-menu folder.
  return say(lang, "Удалить Vesk.lnk", "Uninstall Vesk.lnk", "Vesk deinstallieren.lnk",
             "Видалити Vesk.lnk");
}

std::string startMenuDir(Host& host) {
  return JoinAll(host.env.Getenv("APPDATA"),
                 {"Microsoft", "Windows", "Start Menu", "Programs", "Vesk"});
}

Status createShortcut(Host& host, const std::string& dir, std::string_view lang) {
  // A missing desktop folder fails the whole step before any link is written. Every link points
  // into the install folder and uses it as the working directory.
  auto desktop = desktopDir(host);
  if (!desktop) return Fail(desktop.error());
  const std::string app = winpath::Join(dir, "VeskApp.exe");
  const std::string icon = winpath::Join(dir, "vesk.ico");
  if (auto l = writeLink(host, winpath::Join(*desktop, "Vesk.lnk"), app, dir, icon, "Vesk"); !l) {
    return l;
  }
  const std::string start = startMenuDir(host);
  if (auto made = host.files.MkdirAll(start); !made) return made;
  if (auto l = writeLink(host, winpath::Join(start, "Vesk.lnk"), app, dir, icon, "Vesk"); !l) {
    return l;
  }
  const std::string uninstall = winpath::Join(dir, "VeskUninstall.exe");
  if (!host.files.Exists(uninstall)) return {};
  return writeLink(host, winpath::Join(start, uninstallLinkName(lang)), uninstall, dir, icon,
                   "Uninstall Vesk");
}

std::string psQuote(std::string_view s) {
  // PowerShell also ends a single-quoted string at the typographic single quotes U+2018–U+201B,
  // which are common in names ("O’Brien"); each is doubled like the ASCII one.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    out.push_back(s[i]);
    if (s[i] == '\'') {
      out.push_back('\'');
    } else if (s.substr(i, 2) == "\xE2\x80" && i + 2 < s.size() &&
               static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(s[i + 2]) <= 0x9B) {
      // At the first byte of a three-byte typographic quote, push_back has already written that
      // byte. This appends the other two bytes and then all three again, so the quote appears
      // twice, and i += 2 skips its tail.
      out.append(s.substr(i + 1, 2)).append(s.substr(i, 3));
      i += 2;
    }
  }
  return out;
}

Status writeLink(Host& host, const std::string& link, const std::string& target,
                 const std::string& workDir, const std::string& icon,
                 const std::string& description) {
  // Creates the .lnk through the WScript.Shell COM object in a hidden PowerShell run. Every value
  // is embedded as a single-quoted literal escaped by psQuote.
  const std::string command = fmt::format(
      "$w = New-Object -ComObject WScript.Shell; $s = $w.CreateShortcut('{}'); $s.TargetPath = "
      "'{}'; $s.WorkingDirectory = '{}'; $s.Description = '{}'; $s.IconLocation = '{}'; "
      "$s.Save()",
      psQuote(link), psQuote(target), psQuote(workDir), psQuote(description), psQuote(icon));
  Child child;
  child.program = "powershell.exe";
  child.args = {"-NoProfile", "-WindowStyle", "Hidden", "-Command", command};
  hideConsole(child);
  child.streams = Streams::kCollect;
  auto done = host.processes.Run(child);
  if (!done) return Fail(Errorf("не удалось создать ярлык: {}", ""));
  // A non-zero exit reports PowerShell's own collected output.
  if (done->code != 0) return Fail(Errorf("не удалось создать ярлык: {}", TrimSpace(done->output)));
  return {};
}

Result<std::string> desktopDir(Host& host) {
  // Tries USERPROFILE\Desktop, then USERPROFILE\OneDrive\Desktop, and the first existing folder
  // wins. Without USERPROFILE it always fails.
  const std::string home = host.env.Getenv("USERPROFILE");
  if (!home.empty()) {
    for (const auto& dir :
         {winpath::Join(home, "Desktop"), JoinAll(home, {"OneDrive", "Desktop"})}) {
      if (host.files.IsDir(dir)) return dir;
    }
  }
  return Fail(Error("не найден рабочий стол"));
}

Status prependUserPath(Host& host, const std::string& dir) {
  auto abs = host.env.Abs(dir);
  if (!abs) return Fail(abs.error());
  auto current = host.registry.GetUserString(std::string(kEnvironmentKey), std::string(kPathValue));
  if (!current) return Fail(current.error());

  // Puts the folder first and drops empty entries and any entry equal to it, ignoring case and
  // surrounding spaces. For example, " C:\a; c:\vesk ;;C:\b" with C:\Vesk becomes
  // "C:\Vesk;C:\a;C:\b", so running again never duplicates it.
  std::string value = *abs;
  const std::string folded = ToLower(*abs);
  // A missing Path value leaves nothing to append.
  std::string_view rest = *current ? std::string_view((*current)->text) : std::string_view();
  while (!rest.empty()) {
    const auto semi = rest.find(';');
    const std::string entry = TrimSpace(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (entry.empty() || ToLower(entry) == folded) continue;
    value += ";" + entry;
  }
  // A missing or REG_EXPAND_SZ value is written as REG_EXPAND_SZ so %VAR% entries keep expanding;
  // any other type is written as REG_SZ.
  const std::uint32_t type = !*current || (*current)->type == kRegExpandSz ? kRegExpandSz : kRegSz;
  if (auto wrote = host.registry.SetUserString(std::string(kEnvironmentKey),
                                               std::string(kPathValue), {value, type});
      !wrote) {
    return wrote;
  }
  IgnoreError(host.registry.BroadcastEnvironment(),
              "new programs see the Path anyway; only open windows miss the news");
  return {};
}

Status rememberLanguage(Host& host, std::string_view lang) {
  // Loads the existing settings and changes only Lang, so other saved settings survive.
  Settings s = LoadSettings(host);
  s.Lang = NormalizeLang(lang);
  return SaveSettings(host, std::move(s));
}

Status launchApp(Host& host, const std::string& dir) {
  Child child;
  child.program = winpath::Join(dir, "VeskApp.exe");
  // Started detached with its streams discarded through Start rather than Run; a failure to start
  // is wrapped with the message.
  detached(child);
  child.streams = Streams::kDiscard;
  if (auto started = host.processes.Start(child); !started) {
    return Fail(Wrap(started.error(), "не удалось открыть приложение Vesk"));
  }
  return {};
}

}  // namespace vesk::desktop
