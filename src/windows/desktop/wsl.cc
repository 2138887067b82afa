/*
 * Builds and runs wsl.exe children for the fixed distribution and user. runWSL is the common path.
 * It marks the welcome as done, builds a hidden child with WSLEnv, collects the output through
 * WSLText, and reports a nonzero exit as an error while still returning the output. DistroExec,
 * Linux, DistroReady, StopDaemon and ensureVeskGroup go through runWSL, while DaemonRunning and
 * StartDaemon run their own children. StartDaemon creates the group, starts "veskd up" detached
 * with its output appended to the log, and then polls the status until the deadline.
 */
#include "desktop/wsl.h"

#include "desktop/download.h"
#include "desktop/settings.h"
#include "desktop/text.h"
#include "desktop/winpath.h"
#include "util/utf8.h"
#include "util/wide.h"

namespace vesk::desktop {
namespace {

using namespace std::chrono_literals;

// "|| true" makes the script exit 0 even when addgroup fails, for example because the group
// already exists.
constexpr std::string_view kGroupScript = "#!/bin/sh\naddgroup -S vesk 2>/dev/null || true\n";

// The child's streams are left for each caller to choose.
Child WSLChild(Host& host, const std::vector<std::string>& args) {
  Child child;
  child.program = std::string(kWSLExe);
  child.args = args;
  child.env = WSLEnv(host);
  hideConsole(child);
  return child;
}

std::vector<std::string> DaemonArgs(std::string_view command) {
  return distroArgs({std::string(kDaemonPath), std::string(command)});
}

}  // namespace

// The fixed options "-d Vesk -u root --exec" come first and the command follows. The command is
// taken by value so its strings can be moved in.
std::vector<std::string> distroArgs(std::vector<std::string> command) {
  std::vector<std::string> args = {"-d", std::string(kDistroName), "-u", std::string(kLinuxUser),
                                   std::string(kExec)};
  args.insert(args.end(), std::make_move_iterator(command.begin()),
              std::make_move_iterator(command.end()));
  return args;
}

std::vector<std::string> WSLEnv(Host& host) {
  std::vector<std::string> env;
  for (auto& entry : host.env.Environ()) {
    // The match ignores case, so "Wsl_Utf8=0" is dropped as well; the child then sees exactly one
    // WSL_UTF8 entry.
    if (!LowerASCII(entry).starts_with("wsl_utf8=")) env.push_back(std::move(entry));
  }
  env.emplace_back("WSL_UTF8=1");
  return env;
}

void suppressWSLWelcome(Host& host) {
  IgnoreError(host.registry.SetUserDword(std::string(kLxssKey), "OOBEComplete", 1),
              "without it WSL only shows its welcome text once more");
}

void hideConsole(Child& child) {
  child.hidden = true;
  // Only the detached bit is cleared and the no-window bit set; other flags stay. detached, by
  // contrast, replaces every flag.
  child.flags &= ~kDetachedProcess;
  child.flags |= kCreateNoWindow;
}

void detached(Child& child) {
  child.hidden = true;
  child.flags = noWindow;
}

std::string WSLText(std::string raw) {
  std::string_view bytes = raw;
  const bool bom = bytes.starts_with("\xff\xfe");
  // Without a byte-order mark or a NUL byte, the bytes are taken as UTF-8 and returned unchanged.
  if (!bom && bytes.find('\0') == std::string_view::npos) return raw;
  if (bom) bytes.remove_prefix(2);
  std::u16string wide;
  wide.reserve(bytes.size() / 2);
  // Bytes are read in little-endian pairs, so 0x41 0x00 becomes U+0041. A trailing odd byte is
  // left for the check below.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  std::string text = Utf8(wide);
  if (bytes.size() % 2 == 1) utf8::AppendRune(text, utf8::kRuneError);
  return text;
}

WSLRun runWSL(Host& host, const std::vector<std::string>& args) {
  suppressWSLWelcome(host);
  Child child = WSLChild(host, args);
  child.streams = Streams::kCollect;
  auto done = host.processes.Run(child);
  // A start failure carries no output.
  if (!done) return {{}, Fail(done.error())};
  // The output is decoded before the exit code is checked, so failures also return readable text.
  done->output = WSLText(std::move(done->output));
  if (done->code != 0) return {std::move(done->output), Fail(Errorf("exit status {}", done->code))};
  return {std::move(done->output), {}};
}

WSLRun DistroExec(Host& host, const std::vector<std::string>& args) {
  return runWSL(host, distroArgs(args));
}

WSLRun Linux(Host& host, const std::string& cwd, const std::vector<std::string>& args) {
  std::vector<std::string> command = {std::string(kClientPath)};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<std::string> full;
  // "--cd" must precede the distroArgs block, because everything after "--exec" is the command
  // itself.
  if (!cwd.empty()) full = {"--cd", cwd};
  for (auto& a : distroArgs(std::move(command)))
    full.push_back(std::move(a));
  return runWSL(host, full);
}

bool DistroReady(Host& host) {
  // Only whether the run succeeded counts; the output is ignored.
  return runWSL(host, distroArgs({"true"})).status.has_value();
}

bool DaemonRunning(Host& host) {
  // The status is read from the exit code alone; a failed start or a nonzero exit both mean not
  // running.
  Child child = WSLChild(host, DaemonArgs("status"));
  child.streams = Streams::kDiscard;
  const auto done = host.processes.Run(child);
  return done && done->code == 0;
}

std::string logPath(Host& host) {
  const std::string dir = appDir(host);
  IgnoreError(host.files.MkdirAll(dir), "writing the file into it reports the failure");
  return winpath::Join(dir, "veskd.log");
}

Status StartDaemon(Host& host, std::stop_token stop) {
  // If the daemon is already running, the call succeeds without opening the log or starting
  // anything.
  if (DaemonRunning(host)) return {};
  const std::string log = logPath(host);
  auto file = host.processes.OpenAppend(log);
  if (!file) return Fail(file.error());
  // The group is created before the daemon starts.
  ensureVeskGroup(host);

  Child child;
  child.program = std::string(kWSLExe);
  child.args = DaemonArgs("up");
  child.env = WSLEnv(host);
  child.streams = Streams::kFile;
  child.file = file->get();
  detached(child);
  const Status started = host.processes.Start(child);
  file->reset();  // the child holds its own copy of the log file
  if (!started) return Fail(Wrap(started.error(), "не удалось запустить veskd"));

  // Polls every 400 ms for up to 25 s, about 62 checks at most, fewer because each check runs
  // wsl.exe itself.
  const auto deadline = host.clock.Now() + 25s;
  while (host.clock.Now() < deadline) {
    // A stop request is seen only between checks, and the daemon keeps starting.
    if (stop.stop_requested()) return Fail(ErrCanceled);
    if (DaemonRunning(host)) return {};
    host.clock.Sleep(400ms);
  }
  return Fail(Errorf("демон не открыл сокет. Журнал: {}", log));
}

Status StopDaemon(Host& host) {
  if (!DaemonRunning(host)) return {};
  const WSLRun run = runWSL(host, DaemonArgs("down"));
  if (!run.status) {
    // The message carries the daemon's trimmed output and keeps the run's error as its cause.
    return Fail(Error(fmt::format("не удалось остановить демон: {}", TrimSpace(run.output)),
                      run.status.error()));
  }
  return {};
}

void ensureVeskGroup(Host& host) {
  const std::string script = winpath::Join(host.env.TempDir(), "vesk-group.sh");
  // If the script cannot be written, the group is silently skipped.
  if (!host.files.WriteFile(script, kGroupScript)) return;
  const auto linuxPath = WindowsToWSL(script);
  if (!linuxPath) return;
  // The script runs as a file given to /bin/sh, so its path is never read as shell text.
  IgnoreError(runWSL(host, distroArgs({"/bin/sh", *linuxPath})).status,
              "the group is a convenience; the daemon runs without it");
}

Result<std::string> WindowsToWSL(std::string_view path) {
  if (path.empty()) return Fail(Error("empty path"));
  const auto bad = [&] {
    return Fail(Errorf("нужен путь с диском, например C:\\Vesk, а не {}", path));
  };
  std::string p(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  // Slashes are already backslashes here, so "//host/share" is rejected like "\\host\share".
  if (p.starts_with("\\\\") || p.size() < 2 || p[1] != ':') return bad();
  // The letter is lowercased and any non-letter is rejected, so "D:" and "d:" both map to
  // "/mnt/d".
  const char drive = LowerASCII(p.substr(0, 1))[0];
  if (drive < 'a' || drive > 'z') return bad();
  std::string_view rest = std::string_view(p).substr(2);
  // Outer separators are trimmed: "C:\" gives "/mnt/c" and "C:\Users\x\" gives "/mnt/c/Users/x".
  // Inner separators are copied one for one.
  while (!rest.empty() && rest.front() == '\\')
    rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '\\')
    rest.remove_suffix(1);
  std::string out = "/mnt/";
  out += drive;
  if (rest.empty()) return out;
  out += '/';
  for (const char c : rest)
    out += c == '\\' ? '/' : c;
  return out;
}

}  // namespace vesk::desktop
