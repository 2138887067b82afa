/*
 * Runs a vesk command from Windows. Main either launches the desktop app or calls runWindows.
 * runWindows checks the distribution and the daemon with requireDaemon, builds the wsl.exe
 * arguments with cliArgs and runs them through the host's process runner, returning the child's
 * exit code. interactive decides whether the child shares this console. Every failure except
 * errRemote is written once through writeErr.
 */
#include "desktop/bridge.h"

#include "desktop/winpath.h"
#include "desktop/wsl.h"

namespace vesk::bridge {
namespace {

const Error kRemote("daemon reported an error");

}  // namespace

const Error& errRemote = kRemote;

std::string distroName(desktop::Host& host) {
  // An empty value counts as unset and falls back to kDistroName.
  std::string name = host.env.Getenv("VESK_WSL_DISTRO");
  return name.empty() ? std::string(desktop::kDistroName) : name;
}

Status requireDaemon(desktop::Host& host) {
  // The distribution is checked first, so a missing install is reported ahead of a stopped daemon.
  if (!desktop::DistroReady(host)) {
    return Fail(Error("Vesk ещё не установлен. Откройте программу установки VeskSetup."));
  }
  if (!desktop::DaemonRunning(host)) {
    return Fail(
        Error("Демон Vesk не запущен. Запустите приложение Vesk: ярлык «Vesk» на рабочем столе."));
  }
  return {};
}

std::vector<std::string> cliArgs(desktop::Host& host, const std::string& cwd,
                                 const std::vector<std::string>& args) {
  // wsl.exe flags: --cd sets the Linux working folder, -d the distribution and -u the user. Then
  // come kExec and the client path, with the caller's arguments last.
  std::vector<std::string> out = {"--cd",
                                  cwd,
                                  "-d",
                                  distroName(host),
                                  "-u",
                                  std::string(desktop::kLinuxUser),
                                  std::string(desktop::kExec),
                                  std::string(desktop::kClientPath)};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

bool interactive(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "exec") return false;
  // The client's flags as it parses them: they end at the first word that is not one, or at
  // "--"; -hash and -name take the next word unless written with "=".
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" is too short, so it ends the flags like any other word that is not a flag.
    if (a == "--" || a.size() < 2 || a[0] != '-') return false;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    const std::size_t eq = a.find('=');
    const std::string_view name = a.substr(0, eq);
    if (name == "it") {
      if (eq == std::string_view::npos) return true;
      const std::string_view v = a.substr(eq + 1);
      // A value for it counts as true only in these spellings; "-it=0" gives false at once,
      // without looking further.
      return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
    }
    // Skipping the flag's value keeps it from being read as a flag: for exec -name -it, "-it" is
    // the name, and the result is false.
    if (eq == std::string_view::npos && (name == "hash" || name == "name")) ++i;
  }
  return false;
}

desktop::Child wslCmd(desktop::Host& host, const std::vector<std::string>& args,
                      bool shareConsole) {
  desktop::Child child;
  child.program = std::string(desktop::kWSLExe);
  child.args = args;
  child.env = desktop::WSLEnv(host);
  // Zero flags let the child share this console; otherwise wsl.exe gets no window of its own.
  child.flags = shareConsole ? 0 : desktop::kCreateNoWindow;
  child.streams = desktop::Streams::kInherit;
  return child;
}

Result<std::uint32_t> runWindows(desktop::Host& host, const std::vector<std::string>& args) {
  if (auto ready = requireDaemon(host); !ready) return Fail(ready.error());
  const auto cwd = host.env.WorkingDir();
  if (!cwd) return Fail(cwd.error());
  // interactive looks at the caller's arguments, not at cliArgs' list, which starts with --cd.
  const auto done = host.processes.Run(wslCmd(host, cliArgs(host, *cwd, args), interactive(args)));
  if (!done) return Fail(done.error());
  return done->code;
}

Status launchApp(desktop::Host& host) {
  const auto self = host.env.Executable();
  if (!self) return Fail(self.error());
  const std::string app = desktop::winpath::Join(desktop::winpath::Dir(*self), "VeskApp.exe");
  if (!host.files.Exists(app)) return Fail(Errorf("приложение не найдено: {}", app));
  desktop::Child child;
  child.program = app;
  child.flags = desktop::kCreateNoWindow | desktop::kDetachedProcess;
  child.streams = desktop::Streams::kDiscard;
  return host.processes.Start(child);
}

std::uint32_t Main(desktop::Host& host, const std::vector<std::string>& args,
                   const std::function<void(std::string_view)>& writeErr) {
  if (args.empty()) {
    writeErr("Использование: vesk <up|down|ps|logs|exec|volume|image>\n");
    writeErr("Демон запускает приложение Vesk: ярлык на рабочем столе или команда vesk --app.\n");
    return 1;
  }
  const auto fail = [&](const Error& e) -> std::uint32_t {
    // errRemote still yields status 1, but without a message.
    if (!e.Is(errRemote)) writeErr(e.message() + "\n");
    return 1;
  };
  if (args[0] == "--app") {
    const Status launched = launchApp(host);
    return launched ? 0 : fail(launched.error());
  }
  const auto status = runWindows(host, args);
  return status ? *status : fail(status.error());
}

}  // namespace vesk::bridge
