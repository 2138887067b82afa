/*
 * Gathers what every check shares into one Context per run: whether the control socket answers a
 * ping, the live veskd the pid file names, and the saved network records. Run calls Gather before
 * any check, so every check sees the same picture, then runs the checks in report order. Report
 * turns each result into a text line and returns a failing Status when any line is FAIL. WARN
 * lines are printed but never fail the run. DefaultSettings fills the paths and endpoints from the
 * environment.
 */
#include "doctor/doctor.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "api/settings.h"
#include "dns/upstream.h"
#include "doctor/checks.h"
#include "global/socket.h"
#include "system/accounts.h"
#include "util/dir.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/io.h"
#include "util/utf8.h"

namespace vesk::doctor {
namespace {

// An unset variable reads as empty, so an unset SUDO_USER sends DefaultSettings to the real-uid
// lookup.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// "pong" within a second; a socket nobody serves, or a server that hangs, is no daemon. A
// connect refused for want of rights (a user outside group vesk) says nothing either way.
SocketReply Answers(const std::string& path) {
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return SocketReply::kSilent;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its terminating zero must fit in sun_path. addr was zeroed, so copying size()
  // bytes leaves that zero in place. On Linux sun_path holds 108 bytes, so a 108-character path
  // gives kSilent.
  if (path.size() >= sizeof addr.sun_path) return SocketReply::kSilent;
  path.copy(addr.sun_path, path.size());
  // The one-second timeouts bound the send and the read, so a server that accepts but never
  // replies becomes kSilent instead of stalling the run.
  const timeval limit{.tv_sec = 1, .tv_usec = 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return errno == EACCES || errno == EPERM ? SocketReply::kDenied : SocketReply::kSilent;
  }
  if (send(fd.get(), "ping", 4, MSG_NOSIGNAL) != 4) return SocketReply::kSilent;
  char buf[16];
  const ssize_t n = io::Read(fd.get(), buf, sizeof buf);
  // Whitespace is trimmed, so "pong\n" counts. An empty read, an error or any other text is
  // kSilent.
  const bool pong =
      n > 0 && utf8::TrimASCIISpace(std::string_view(buf, static_cast<std::size_t>(n))) == "pong";
  return pong ? SocketReply::kAnswers : SocketReply::kSilent;
}

// The pid in the pid file, when that process is alive and is a veskd.
std::optional<pid_t> PidFromFile(const Settings& s) {
  auto text = files::Read(s.pid_file);
  if (!text) return std::nullopt;
  const std::string digits(utf8::TrimASCIISpace(*text));
  // Only 1 to 9 digits pass, so std::stoi cannot overflow: 999999999 is below 2^31. Signs, inner
  // spaces and other text are rejected.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
      digits.size() > 9) {
    return std::nullopt;
  }
  const pid_t pid = std::stoi(digits);
  auto comm = files::Read(fmt::format("{}/{}/comm", s.proc, pid));
  // A pid whose comm is not veskd, such as a pid reused after a crash, counts as no daemon. Pid 0
  // is refused as well.
  if (pid <= 0 || !comm || utf8::TrimASCIISpace(*comm) != "veskd") return std::nullopt;
  return pid;
}

std::vector<network::Net> Networks(const std::string& dir) {
  std::vector<std::string> names;
  if (auto entries = files::ListDir(dir)) {
    for (auto& e : *entries) {
      if (e.name.size() > 5 && e.name.ends_with(".json")) names.push_back(std::move(e.name));
    }
  }
  // Sorting fixes the network order, and with it which network a check names first, whatever order
  // the directory lists.
  std::sort(names.begin(), names.end());
  std::vector<network::Net> nets;
  for (const auto& name : names) {
    auto text = files::Read(dir + "/" + name);
    if (!text) continue;
    if (auto net = network::DecodeNet(*text)) nets.push_back(std::move(*net));
  }
  return nets;
}

constexpr std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kOK:
      return "OK";
    case Level::kWarn:
      return "WARN";
    case Level::kFail:
      return "FAIL";
  }
  return "";
}

}  // namespace

Settings DefaultSettings() {
  Settings s;
  s.path_env = Env("PATH");
  s.socket = global::RuntimeSocket();
  s.registry_host = api::RegistryHost();
  s.registry_ca = api::RegistryCA();
  s.dns_upstream = dns::UpstreamAddress();
  s.user = Env("SUDO_USER");
  // The user's name is looked up from the real uid in passwd_file. An unknown uid leaves the user
  // empty.
  if (s.user.empty()) s.user = system::UserName(getuid(), s.passwd_file).value_or("");
  return s;
}

std::string NearestExisting(std::string path) {
  struct stat st {};
  // Drops one component at a time until stat succeeds. For example, with /var/lib/vesk missing but
  // /var/lib present, the result is /var/lib. A path with no slash, or with a slash only in first
  // place, becomes "/".
  while (path.size() > 1 && stat(path.c_str(), &st) != 0) {
    const auto slash = path.find_last_of('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return path.empty() ? "/" : path;
}

Check Ok(std::string name, std::string detail) {
  return {std::move(name), Level::kOK, std::move(detail), {}};
}
Check Warn(std::string name, std::string detail, std::string fix) {
  return {std::move(name), Level::kWarn, std::move(detail), std::move(fix)};
}
Check Failed(std::string name, std::string detail, std::string fix) {
  return {std::move(name), Level::kFail, std::move(detail), std::move(fix)};
}

Context Gather(const Settings& settings) {
  Context c;
  c.settings = settings;
  const SocketReply reply = Answers(settings.socket);
  c.socket_answers = reply == SocketReply::kAnswers;
  c.socket_denied = reply == SocketReply::kDenied;
  // A pid given in Settings, as inside the daemon, wins over the pid file.
  c.daemon_pid = settings.daemon_pid ? settings.daemon_pid : PidFromFile(settings);
  // Behind a socket this user may not open, the pid file's live veskd is the running daemon.
  c.daemon_running = settings.daemon_pid.has_value() || c.socket_answers ||
                     (c.socket_denied && c.daemon_pid.has_value());
  c.networks = Networks(settings.state_dir + "/networks");
  return c;
}

std::vector<Check> Run(const Settings& settings) {
  const Context c = Gather(settings);
  std::vector<Check> out;
  out.push_back(CheckOverlay(c));
  out.push_back(CheckNetworkKernel(c));
  out.push_back(CheckNetfilter(c));
  out.push_back(CheckForwarding(c));
  out.push_back(CheckCgroups(c));
  for (auto& check : CheckCommands(c))
    out.push_back(std::move(check));
  out.push_back(CheckSocket(c));
  out.push_back(CheckGroup(c));
  out.push_back(CheckMembership(c));
  out.push_back(CheckFreeSpace(c));
  out.push_back(CheckPort53(c));
  out.push_back(CheckRegistry(c));
  out.push_back(CheckUpstream(c));
  out.push_back(CheckPidFile(c));
  out.push_back(CheckForwards(c));
  out.push_back(CheckLinks(c));
  out.push_back(CheckBridges(c));
  return out;
}

std::string FormatLine(const Check& check) {
  std::string line =
      fmt::format("{:<5} {:<17} {}", LevelText(check.level), check.name, check.detail);
  if (check.level != Level::kOK && !check.fix.empty()) line += "  fix: " + check.fix;
  return line + "\n";
}

Status Report(const std::vector<Check>& checks, Stream& out) {
  int failed = 0;
  for (const auto& check : checks) {
    out.Write(FormatLine(check));
    if (check.level == Level::kFail) ++failed;
  }
  if (failed == 0) return {};
  // For example, two FAIL lines give "2 checks failed" and one gives "1 check failed".
  return Fail(Errorf("{} {} failed", failed, failed == 1 ? "check" : "checks"));
}

}  // namespace vesk::doctor
