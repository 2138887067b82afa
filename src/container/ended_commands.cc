/*
 * Serves `ps -a`, INSPECT and RM over two sources: running containers from ListContainers or
 * resolveContainer, and retained copies of ended ones from ended.h. An ended container's state
 * comes only from its daemon.log wording. ParseEnd turns that wording into an exit code or signal,
 * and both EndedStatus and Inspect use it. PsAll drops retained copies whose ID is still running.
 * Inspect tries the running container first and falls back to the retained copy. Remove refuses a
 * running match before it deletes a copy.
 */
#include "container/ended_commands.h"

#include <signal.h>
#include <sys/stat.h>

#include <charconv>
#include <ctime>
#include <set>

#include "container/ended.h"
#include "container/health.h"
#include "container/list.h"
#include "container/restart_policy.h"
#include "util/gojson.h"
#include "util/process.h"
#include "util/quote.h"
#include "util/tabwriter.h"

namespace vesk::container {
namespace {

std::int64_t Now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

std::string Plural(std::int64_t n, std::string_view unit) {
  return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s");
}

// Truncates to the largest whole unit: 3599 s gives "59 minutes" and 7200 s gives "2 hours". A
// negative difference, such as a clock set back, reads "less than a second".
std::string Age(std::int64_t seconds) {
  if (seconds < 1) return "less than a second";
  if (seconds < 60) return Plural(seconds, "second");
  if (seconds < 3600) return Plural(seconds / 60, "minute");
  if (seconds < 86400) return Plural(seconds / 3600, "hour");
  return Plural(seconds / 86400, "day");
}

// Only leading digits count, so "143)" gives 143. Empty or non-numeric text gives nullopt, and so
// does a value that overflows int (result_out_of_range).
std::optional<int> Number(std::string_view text) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return n;
}

// When the container's record was written: its start.
std::int64_t StartedAt(const std::string& id) {
  struct stat st {};
  // A missing record makes the age read "less than a second" instead of failing the listing.
  if (stat(fmt::format("{}/{}/container.json", kStateDir, id).c_str(), &st) != 0) return Now();
  return st.st_mtim.tv_sec;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  // Arguments are joined with single spaces and no quoting, so the CMD column cannot show where an
  // argument with spaces begins or ends.
  for (const auto& w : words)
    out += (out.empty() ? "" : " ") + w;
  return out;
}

void WriteCommon(json::Writer& w, const Container& c) {
  w.Key("id").String(c.ID);
  w.Key("name").String(c.Name);
  w.Key("image").String(c.Image);
  w.Key("project").String(c.CmdPath);
  w.Key("command").Strings(c.Cmd);
}

void WriteAttachments(json::Writer& w, const Container& c) {
  w.Key("network").String(networkName(c));
  w.Key("ip").String(c.IP);
  w.Key("ports").Strings(c.Ports);
  w.Key("volumes").BeginArray();
  for (const auto& v : c.Volumes) {
    w.BeginObject();
    w.Key("name").String(v.Name);
    w.Key("host_path").String(v.HostPath);
    w.Key("container_path").String(v.ContainerPath);
    w.EndObject();
  }
  w.EndArray();
}

// " (healthy)", " (unhealthy)" or " (health: starting)" where a check runs.
std::string HealthSuffix(const std::string& id) {
  // No health state means no check runs, so nothing is added.
  const auto state = ReadHealth(id);
  if (!state) return "";
  if (state->status == "starting") return " (health: starting)";
  return fmt::format(" ({})", state->status);
}

void Optional(json::Writer& w, const char* key, const std::optional<int>& value) {
  w.Key(key);
  if (value) {
    w.Int(*value);
  } else {
    w.Null();
  }
}

}  // namespace

// The "process died immediately: " prefix is stripped first, so the same patterns read both forms.
// For example, "stopped (exit status 143)" gives exit code 143. Wording that matches no pattern
// gives neither a code nor a signal.
EndState ParseEnd(const std::string& how) {
  std::string_view text(how);
  constexpr std::string_view kDied = "process died immediately: ";
  if (text.starts_with(kDied)) text.remove_prefix(kDied.size());
  constexpr std::string_view kStopped = "stopped (exit status ";
  if (text.starts_with(kStopped)) return {Number(text.substr(kStopped.size())), std::nullopt};
  constexpr std::string_view kExit = "exit status ";
  if (text.starts_with(kExit)) return {Number(text.substr(kExit.size())), std::nullopt};
  // The memory limit's kill is a SIGKILL, whichever process of the container it reached.
  if (text.starts_with(kOutOfMemory)) return {std::nullopt, SIGKILL};
  constexpr std::string_view kSignal = "signal: ";
  if (text.starts_with(kSignal)) {
    text.remove_prefix(kSignal.size());
    // "signal: killed (core dumped)" is compared as "killed", so a core dump does not hide the
    // signal.
    if (const auto core = text.find(" (core dumped)"); core != std::string_view::npos) {
      text = text.substr(0, core);
    }
    // Matches the text against the wording of each signal number from 1 to 64; the first match
    // wins.
    for (int sig = 1; sig < 65; ++sig) {
      if (process::SignalText(sig) == text) return {std::nullopt, sig};
    }
  }
  return {};
}

std::string RunningStatus(std::int64_t started_at, std::int64_t now) {
  return "running " + Age(now - started_at);
}

std::string EndedStatus(const std::string& how, std::int64_t ended_at, std::int64_t now) {
  const std::string ago = Age(now - ended_at) + " ago";
  const EndState end = ParseEnd(how);
  // The out-of-memory text is searched anywhere, so it is found behind the "died immediately"
  // prefix too. It is checked before the signal, so such an end keeps its own wording: "out of
  // memory (limit 64 MiB), 3 minutes ago" instead of "killed by signal".
  if (const auto oom = how.find(kOutOfMemory); oom != std::string::npos)
    return fmt::format("{}, {}", how.substr(oom), ago);
  if (end.exit_code) return fmt::format("exited ({}) {}", *end.exit_code, ago);
  if (end.signal) return fmt::format("killed by signal {}, {}", *end.signal, ago);
  return "ended " + ago;
}

Status PsAll(Stream& out, bool all, bool quiet) {
  const std::int64_t now = Now();
  const std::vector<Container> running = ListContainers();
  std::set<std::string> live;
  for (const auto& c : running)
    live.insert(c.ID);
  std::vector<EndedContainer> ended;
  if (all) {
    for (auto& e : ListEnded()) {
      // Retained a moment before its state goes: listed once, as running.
      if (!live.contains(e.record.ID)) ended.push_back(std::move(e));
    }
  }
  // IDs alone: running containers first, then ended ones, with no header and no "No containers."
  // line.
  if (quiet) {
    for (const auto& c : running)
      out.Print("{}\n", c.ID);
    for (const auto& e : ended)
      out.Print("{}\n", e.record.ID);
    return {};
  }
  if (running.empty() && ended.empty()) {
    out.Write("No containers.\n");
    return {};
  }
  TabWriter tw;
  tw.Write("ID\tNAME\tIMAGE\tSTATUS\tCMD\n");
  const auto row = [&tw](const Container& c, const std::string& status) {
    // An unnamed container shows its short ID in the NAME column.
    tw.Write(fmt::format("{}\t{}\t{}\t{}\t{}\n", c.ID, c.Name.empty() ? shortID(c.ID) : c.Name,
                         c.Image, status, Joined(c.Cmd)));
  };
  for (const auto& c : running)
    row(c, RunningStatus(StartedAt(c.ID), now) + HealthSuffix(c.ID));
  for (const auto& e : ended) {
    // While restarts are pending, the row shows "restarting (n)" instead of how the container
    // ended.
    const std::int64_t restarting = PendingRestarts(e.record.ID);
    row(e.record, restarting ? fmt::format("restarting ({})", restarting)
                             : EndedStatus(e.how, e.ended_at, now));
  }
  out.Write(tw.Flush());
  return {};
}

Status Inspect(Stream& out, const std::string& cmdPath, const std::string& hash,
               const std::string& containerName) {
  const std::int64_t now = Now();
  json::Writer w;
  auto running = resolveContainer(cmdPath, hash, containerName);
  if (running) {
    const Container& c = *running;
    w.BeginObject();
    WriteCommon(w, c);
    w.Key("status").String("running");
    w.Key("state").String(RunningStatus(StartedAt(c.ID), now));
    w.Key("pid").Int(c.Pid);
    w.Key("ended").Null();
    Optional(w, "exit_code", std::nullopt);
    Optional(w, "signal", std::nullopt);
    w.Key("restarts").Int(c.Restarts);
    w.Key("health");
    if (const auto health = ReadHealth(c.ID)) {
      WriteHealthJson(w, *health);
    } else {
      w.Null();
    }
    WriteAttachments(w, c);
    w.EndObject();
    out.Write(w.Take() + "\n");
    return {};
  }
  // Not running, so the retained copy is looked up by the same hash, name or project path.
  auto ended = FindEnded(cmdPath, hash, containerName);
  if (!ended) return Fail(running.error());
  const Container& c = ended->record;
  const EndState end = ParseEnd(ended->how);
  w.BeginObject();
  WriteCommon(w, c);
  // An exit code wins over a signal. An out-of-memory end parses as SIGKILL and so reads "killed".
  w.Key("status").String(end.exit_code ? "exited" : end.signal ? "killed" : "ended");
  w.Key("state").String(EndedStatus(ended->how, ended->ended_at, now));
  w.Key("pid").Int(0);
  w.Key("ended").String(ended->how);
  Optional(w, "exit_code", end.exit_code);
  Optional(w, "signal", end.signal);
  // The larger of the recorded restart count and the pending one.
  w.Key("restarts").Int(std::max(c.Restarts, PendingRestarts(c.ID)));
  w.Key("health").Null();
  WriteAttachments(w, c);
  w.EndObject();
  out.Write(w.Take() + "\n");
  return {};
}

Status Remove(Stream& out, const std::string& cmdPath, const std::string& hash,
              const std::string& containerName) {
  // The running check uses only the hash or name; its empty project path keeps a project's running
  // container from blocking the removal of an ended copy found by project path.
  if (!hash.empty() || !containerName.empty()) {
    if (auto running = resolveContainer("", hash, containerName)) {
      return Fail(Errorf("container {} is running; stop it first with: vesk down -{} {}",
                         shortID(running->ID), hash.empty() ? "name" : "hash",
                         hash.empty() ? containerName : hash));
    }
  }
  auto ended = FindEnded(cmdPath, hash, containerName);
  if (!ended) return Fail(ended.error());
  // A failed removal is reported with "remove" in front of the cause.
  if (Status removed = RemoveEnded(ended->record.ID); !removed) {
    return Fail(Wrap(removed.error(), "remove"));
  }
  out.Print("Container {} removed\n", shortID(ended->record.ID));
  return {};
}

}  // namespace vesk::container
