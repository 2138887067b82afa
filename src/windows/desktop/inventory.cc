#include "desktop/inventory.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "desktop/text.h"
#include "desktop/winpath.h"
#include "desktop/wsl.h"
#include "util/jsondecode.h"

namespace vesk::desktop {

// Only the printed format binds: section lines, then the files as they are, each followed by a
// line feed. Errors go to /dev/null because standard error is collected with the output, and a
// file removed between the test and the read must not end up as text inside a section.
const std::string_view kInventoryScript =
    "#!/bin/sh\n"
    "# Reads the daemon's files without locks\n"
    "echo @@CONTAINERS\n"
    "for f in /var/run/vesk/containers/*/container.json; do\n"
    "  [ -f \"$f\" ] && { cat \"$f\" 2>/dev/null; echo; }\n"
    "done\n"
    "echo @@IMAGES\n"
    "if [ -d /var/lib/vesk/images ]; then\n"
    "  for d in /var/lib/vesk/images/*; do\n"
    "    [ -d \"$d\" ] || continue\n"
    "    s=$(du -sk \"$d\" 2>/dev/null | cut -f1)\n"
    "    printf '%s\\t%s\\n' \"${d##*/}\" \"${s:-0}\"\n"
    "  done\n"
    "fi\n"
    "echo @@VOLUMES\n"
    "r=/var/run/vesk/volumes/registry.json\n"
    "[ -f \"$r\" ] && { cat \"$r\" 2>/dev/null; echo; }\n"
    "echo @@NETWORKS\n"
    "for f in /var/lib/vesk/networks/*.json; do\n"
    "  [ -f \"$f\" ] && { cat \"$f\" 2>/dev/null; echo; }\n"
    "done\n"
    "exit 0\n";

// Health and ended containers, printed apart so that the script above keeps its four sections.
// Retained copies come newest first (ls -t), each as a header line and the record as it is.
const std::string_view kInventoryStateScript =
    "#!/bin/sh\n"
    "# Reads the daemon's files without locks\n"
    "echo @@HEALTH\n"
    "for f in /var/run/vesk/containers/*/health.json; do\n"
    "  [ -f \"$f\" ] || continue\n"
    "  d=${f%/health.json}\n"
    "  s=$(sed -n 's/^  \"status\": \"\\([a-z]*\\)\",$/\\1/p' \"$f\" 2>/dev/null)\n"
    "  printf '%s\\t%s\\n' \"${d##*/}\" \"$s\"\n"
    "done\n"
    "echo @@ENDED\n"
    "for d in $(ls -dt /var/run/vesk/ended/*/ 2>/dev/null); do\n"
    "  [ -f \"$d/container.json\" ] || continue\n"
    "  w=$(stat -c %Y \"$d/container.json\" 2>/dev/null)\n"
    "  h=$(grep -E '] (container finished|container stopped)|\\[ERROR] ' \"$d/daemon.log\" \\\n"
    "    2>/dev/null | grep -v '] cleanup: ' | tail -n 1)\n"
    "  printf '%s\\t%s\\n' \"${w:-0}\" \"$h\"\n"
    "  cat \"$d/container.json\" 2>/dev/null; echo\n"
    "done\n"
    // The containers' groups are beside the daemon's own cgroup (below the one its leaf veskd is
    // in on v2): ID, file, first line.
    "echo @@USAGE\n"
    "p=$(cat /var/run/veskd.pid 2>/dev/null)\n"
    "for l in $(cat /proc/${p:-0}/cgroup 2>/dev/null); do\n"
    "  k=${l#*:}; g=${k#*:}; k=${k%%:*}; g=${g%/veskd}; g=${g%/}\n"
    "  for d in /sys/fs/cgroup/$k$g/vesk/*/; do\n"
    "    [ -d \"$d\" ] || continue\n"
    "    i=${d%/}; i=${i##*/}\n"
    "    for f in cpuacct.usage memory.usage_in_bytes cpu.stat memory.current; do\n"
    "      [ -f \"$d$f\" ] && printf '%s\\t%s\\t%s\\n' \"$i\" \"$f\" \"$(head -n1 \"$d$f\" "
    "2>/dev/null)\"\n"
    "    done\n"
    "  done\n"
    "done\n"
    "exit 0\n";

namespace {

// The text of the next JSON value in a stream, or nothing when only white space is left. A value
// that never ends is returned whole so that decoding it fails.
std::optional<std::string_view> NextValue(std::string_view& text) {
  std::size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  if (i == text.size()) return std::nullopt;
  const std::size_t start = i;
  int depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) {
          ++i;
          break;
        }
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth <= 0) {
        ++i;
        break;
      }
    } else if (depth == 0 &&
               (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':')) {
      break;
    }
  }
  i = std::min(i, text.size());
  const std::string_view value = text.substr(start, i - start);
  text.remove_prefix(i);
  return value;
}

// Calls decode on each value of the stream until the end or the first value it rejects.
template <typename F>
void EachValue(std::string_view text, F decode) {
  while (const auto value = NextValue(text)) {
    const auto parsed = json::Parse(*value);
    if (!parsed || !decode(*parsed)) return;
  }
}

json::Field Count(std::string_view key, int& target) {
  return {key, [&target](const json::Value& v) {
            if (v.is_null()) {
              target = 0;
              return true;
            }
            if (!v.is_object()) return false;
            for (const auto& [k, e] : v.items()) {
              if (!e.is_null() && !e.is_object()) return false;
            }
            target = static_cast<int>(v.size());
            return true;
          }};
}

json::Field Volumes(std::string_view key, std::vector<VolumeInfo>& target) {
  return {
      key, [&target](const json::Value& v) {
        target.clear();
        if (v.is_null()) return true;
        if (!v.is_array()) return false;
        for (const auto& e : v) {
          VolumeInfo info;
          if (!json::DecodeObject(e, {json::Str("name", info.Name), json::Str("path", info.Path),
                                      json::StrList("used_by", info.UsedBy)})) {
            return false;
          }
          target.push_back(std::move(info));
        }
        return true;
      }};
}

std::optional<std::int64_t> ParseInt64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::map<std::string, std::string> Sections(std::string_view text) {
  std::map<std::string, std::string> sections;
  std::optional<std::string> current;
  std::string buffer;
  const auto store = [&] {
    if (current) sections[*current] = std::move(buffer);
    buffer.clear();
  };
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    while (line.ends_with('\r'))
      line.remove_suffix(1);
    if (line.starts_with("@@")) {
      store();
      current = TrimSpace(line);
    } else if (current) {
      buffer.append(line).push_back('\n');
    }
  }
  store();
  return sections;
}

// The next line of text (without its end), or nothing at the end.
std::optional<std::string_view> NextLine(std::string_view& text) {
  if (text.empty()) return std::nullopt;
  const auto nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  return line;
}

}  // namespace

std::string EndOfLogLine(std::string_view line) {
  while (line.ends_with('\r'))
    line.remove_suffix(1);
  const std::size_t level = line.find("] ");
  if (level == std::string_view::npos) return "";
  const std::string_view msg = line.substr(level + 2);
  if (msg == "container finished") return "exit status 0";
  if (msg == "container stopped") return "stopped (exit status 143)";
  constexpr std::string_view kFinished = "container finished: ";
  if (msg.starts_with(kFinished)) return std::string(msg.substr(kFinished.size()));
  if (line.find("[ERROR] ") != std::string_view::npos && !msg.starts_with("cleanup: ")) {
    return std::string(msg);
  }
  return "";
}

Inventory ParseInventory(std::string_view output) {
  auto sections = Sections(output);
  Inventory inv;

  EachValue(sections["@@CONTAINERS"], [&](const json::Value& v) {
    ContainerInfo c;
    if (!json::DecodeObject(
            v, {json::Str("id", c.ID), json::Str("name", c.Name), json::Str("image", c.Image),
                json::Str("network", c.Network), json::StrList("ports", c.Ports),
                json::Str("ip", c.IP), json::Int("pid", c.Pid)})) {
      return false;
    }
    if (!c.ID.empty() || !c.Name.empty()) inv.Containers.push_back(std::move(c));
    return true;
  });

  std::string_view images = sections["@@IMAGES"];
  while (!images.empty()) {
    const auto nl = images.find('\n');
    const std::string line = TrimSpace(images.substr(0, nl));
    images.remove_prefix(nl == std::string_view::npos ? images.size() : nl + 1);
    const auto tab = line.find('\t');
    if (line.empty() || tab == std::string::npos) continue;
    const auto kib = ParseInt64(TrimSpace(std::string_view(line).substr(tab + 1)));
    // A size whose bytes do not fit the count is no size du printed.
    constexpr std::int64_t kMaxKiB = std::numeric_limits<std::int64_t>::max() / 1024;
    if (!kib || *kib > kMaxKiB || *kib < -kMaxKiB) continue;
    inv.Images.push_back({line.substr(0, tab), *kib * 1024});
  }

  if (const auto registry = json::Parse(sections["@@VOLUMES"]); registry) {
    std::vector<VolumeInfo> volumes;
    if (registry->is_object() && json::DecodeObject(*registry, {Volumes("volumes", volumes)})) {
      for (auto& v : volumes) {
        if (!v.Name.empty() || !v.Path.empty()) inv.Volumes.push_back(std::move(v));
      }
    }
  }

  EachValue(sections["@@NETWORKS"], [&](const json::Value& v) {
    NetworkInfo n;
    if (!json::DecodeObject(v,
                            {json::Str("name", n.Name), json::Str("subnet", n.Subnet),
                             json::Str("gateway", n.Gateway), Count("containers", n.Containers)})) {
      return false;
    }
    if (!n.Name.empty()) inv.Networks.push_back(std::move(n));
    return true;
  });

  return inv;
}

void AddInventoryState(Inventory& inv, std::string_view output) {
  auto sections = Sections(output);
  // "ID<TAB>file<TAB>value": v1's cpuacct.usage (ns) and memory.usage_in_bytes, v2's cpu.stat
  // ("usage_usec N") and memory.current.
  std::string_view usage = sections["@@USAGE"];
  while (!usage.empty()) {
    const auto nl = usage.find('\n');
    const std::string line(usage.substr(0, nl));
    usage.remove_prefix(nl == std::string_view::npos ? usage.size() : nl + 1);
    const auto a = line.find('\t');
    const auto b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos) continue;
    const std::string id = line.substr(0, a), file = line.substr(a + 1, b - a - 1);
    // TrimSpace gives a string of its own: the view must not outlive it.
    const std::string trimmed = TrimSpace(std::string_view(line).substr(b + 1));
    std::string_view value = trimmed;
    if (file == "cpu.stat") {
      if (!value.starts_with("usage_usec ")) continue;
      value.remove_prefix(11);
    }
    const auto n = ParseInt64(value);
    if (!n || *n < 0) continue;
    ContainerUsage& u = inv.Usage[id];
    if (file == "cpuacct.usage") u.CpuNs = *n;
    if (file == "cpu.stat" && *n <= std::numeric_limits<std::int64_t>::max() / 1000)
      u.CpuNs = *n * 1000;
    if (file == "memory.usage_in_bytes" || file == "memory.current") u.Memory = *n;
  }

  std::string_view health = sections["@@HEALTH"];
  while (const auto line = NextLine(health)) {
    const auto tab = line->find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string id = TrimSpace(line->substr(0, tab));
    const std::string status = TrimSpace(line->substr(tab + 1));
    for (auto& c : inv.Containers)
      if (c.ID == id && !id.empty()) c.Health = status;
  }

  // A header line, then the record; a record that does not decode ends the section.
  std::string_view ended = sections["@@ENDED"];
  for (;;) {
    std::optional<std::string_view> header;
    while ((header = NextLine(ended)) && TrimSpace(*header).empty()) {
    }
    if (!header) break;
    const auto tab = header->find('\t');
    if (tab == std::string_view::npos) break;
    const auto value = NextValue(ended);
    if (!value) break;
    const auto parsed = json::Parse(*value);
    ContainerInfo c;
    if (!parsed ||
        !json::DecodeObject(
            *parsed, {json::Str("id", c.ID), json::Str("name", c.Name), json::Str("image", c.Image),
                      json::Str("network", c.Network), json::StrList("ports", c.Ports)})) {
      break;
    }
    if (c.ID.empty() && c.Name.empty()) continue;
    // Retained a moment before its record goes: listed once, as running.
    if (std::any_of(inv.Containers.begin(), inv.Containers.end(),
                    [&c](const ContainerInfo& r) { return !r.Ended && r.ID == c.ID; })) {
      continue;
    }
    c.Ended = true;
    c.EndedAt = ParseInt64(TrimSpace(header->substr(0, tab))).value_or(0);
    c.How = EndOfLogLine(header->substr(tab + 1));
    inv.Containers.push_back(std::move(c));
  }
}

namespace {

// Writes a script to the temporary folder and runs it in the distribution: nothing when it
// cannot be written or its path has no Linux name, else the run.
std::optional<WSLRun> RunScript(Host& host, std::string_view name, std::string_view script) {
  const std::string path = winpath::Join(host.env.TempDir(), name);
  if (!host.files.WriteFile(path, script)) return std::nullopt;
  const auto linuxPath = WindowsToWSL(path);
  if (!linuxPath) return std::nullopt;
  return DistroExec(host, {"/bin/sh", *linuxPath});
}

}  // namespace

Inventory ReadInventory(Host& host) {
  const auto first = RunScript(host, "vesk-inventory.sh", kInventoryScript);
  if (!first) return {};
  Inventory inv = ParseInventory(first->output);
  // The state script ends with exit 0, so a failed run is a broken one: its half output would
  // only mislead.
  const auto state = RunScript(host, "vesk-inventory-state.sh", kInventoryStateScript);
  if (state && state->status) AddInventoryState(inv, state->output);
  return inv;
}

}  // namespace vesk::desktop
