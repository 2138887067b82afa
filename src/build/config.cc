/*
 * Translates between the build's Config and the image configuration JSON kept for built images and
 * cache entries, and parses duration text. EncodeConfig writes only the fields that are set, under
 * a config object, with fixed platform fields and, when given, the tree stamp and step key at the
 * top. DecodeConfig reads the same shape back and gives defaults for anything missing or of the
 * wrong type. Config keeps labels, ports and volumes sorted without duplicates. LoadConfig and
 * BuiltKey read an image's stored configuration through api::LoadImageConfig.
 */
#include "build/config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

#include "api/configstore.h"
#include "util/jsondecode.h"

namespace vesk::build {
namespace {

json::Value List(const std::vector<std::string>& items) {
  json::Value v = json::Value::array();
  for (const auto& s : items)
    v.push_back(s);
  return v;
}

// An object of empty objects, the form that ExposedPorts and Volumes take; e.g. ["80/tcp"] gives
// {"80/tcp": {}}.
json::Value Set(const std::vector<std::string>& keys) {
  json::Value v = json::Value::object();
  for (const auto& k : keys)
    v[k] = json::Value::object();
  return v;
}

// Anything but an array gives an empty list, and non-string elements are dropped.
std::vector<std::string> Strings(const json::Value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& s : v) {
    if (s.is_string()) out.push_back(s.get<std::string>());
  }
  return out;
}

// Keys come out sorted, matching the order Config keeps them in.
std::vector<std::string> Keys(const json::Value& v) {
  std::vector<std::string> out;
  if (!v.is_object()) return out;
  for (const auto& [k, _] : v.items())
    out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

// A missing key, or a value that is not a string, reads as "".
std::string Text(const json::Value& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// A missing key, or a value that is not an integer, reads as 0.
std::int64_t Number(const json::Value& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// Keeps items sorted and unique, so an item already present is not inserted again.
void InsertSorted(std::vector<std::string>& items, const std::string& item) {
  const auto at = std::lower_bound(items.begin(), items.end(), item);
  if (at == items.end() || *at != item) items.insert(at, item);
}

}  // namespace

// The first entry whose name before = matches wins; "PATH=/bin" gives "/bin" for PATH, and an
// entry without = gives an empty value.
std::optional<std::string> Config::Env(std::string_view name) const {
  for (const auto& e : env) {
    const std::size_t eq = e.find('=');
    if (std::string_view(e).substr(0, eq) == name) {
      return eq == std::string::npos ? std::string() : e.substr(eq + 1);
    }
  }
  return std::nullopt;
}

// Replaces the first entry of that name in place, keeping its position, or appends a new one.
void Config::SetEnv(const std::string& name, const std::string& value) {
  for (auto& e : env) {
    if (e.substr(0, e.find('=')) == name) {
      e = name + "=" + value;
      return;
    }
  }
  env.push_back(name + "=" + value);
}

void Config::SetLabel(const std::string& name, const std::string& value) {
  // labels stays sorted by name, so a binary search finds the place to update or insert.
  const auto at = std::lower_bound(labels.begin(), labels.end(), name,
                                   [](const auto& l, const std::string& n) { return l.first < n; });
  if (at != labels.end() && at->first == name) {
    at->second = value;
  } else {
    labels.insert(at, {name, value});
  }
}

void Config::AddPort(const std::string& port) {
  InsertSorted(exposed_ports, port);
}
void Config::AddVolume(const std::string& path) {
  InsertSorted(volumes, path);
}

// Empty fields and zero healthcheck times are left out, while Test is written whenever there is a
// healthcheck.
std::string EncodeConfig(const Config& c, std::optional<std::uint64_t> tree, std::string_view key) {
  json::Value inner = json::Value::object();
  if (!c.user.empty()) inner["User"] = c.user;
  if (!c.exposed_ports.empty()) inner["ExposedPorts"] = Set(c.exposed_ports);
  if (!c.env.empty()) inner["Env"] = List(c.env);
  if (!c.entrypoint.empty()) inner["Entrypoint"] = List(c.entrypoint);
  if (!c.cmd.empty()) inner["Cmd"] = List(c.cmd);
  if (!c.volumes.empty()) inner["Volumes"] = Set(c.volumes);
  if (!c.working_dir.empty()) inner["WorkingDir"] = c.working_dir;
  if (!c.labels.empty()) {
    json::Value labels = json::Value::object();
    for (const auto& [k, v] : c.labels)
      labels[k] = v;
    inner["Labels"] = labels;
  }
  if (!c.stop_signal.empty()) inner["StopSignal"] = c.stop_signal;
  if (!c.shell.empty()) inner["Shell"] = List(c.shell);
  if (c.healthcheck) {
    json::Value h = json::Value::object();
    h["Test"] = List(c.healthcheck->test);
    if (c.healthcheck->interval != 0) h["Interval"] = c.healthcheck->interval;
    if (c.healthcheck->timeout != 0) h["Timeout"] = c.healthcheck->timeout;
    if (c.healthcheck->start_period != 0) h["StartPeriod"] = c.healthcheck->start_period;
    if (c.healthcheck->start_interval != 0) h["StartInterval"] = c.healthcheck->start_interval;
    if (c.healthcheck->retries != 0) h["Retries"] = c.healthcheck->retries;
    inner["Healthcheck"] = h;
  }
  json::Value top = json::Value::object();
  top["architecture"] = "amd64";
  top["os"] = "linux";
  top["config"] = inner;
  // kTreeKey appears only when a tree is given, and BuiltKey requires it before trusting vesk_key.
  if (tree) top[api::kTreeKey] = *tree;
  if (!key.empty()) top["vesk_key"] = std::string(key);
  // Indented by two spaces.
  return top.dump(2);
}

Result<Config> DecodeConfig(std::string_view text) {
  auto value = json::Parse(text);
  // Only text that is not a JSON object is an error; an object without a config object decodes to
  // an empty Config.
  if (!value || !value->is_object()) return Fail(Error("image configuration is not a JSON object"));
  Config c;
  const auto it = value->find("config");
  if (it == value->end() || !it->is_object()) return c;
  const json::Value& in = *it;
  c.user = Text(in, "User");
  c.working_dir = Text(in, "WorkingDir");
  c.stop_signal = Text(in, "StopSignal");
  if (in.contains("Env")) c.env = Strings(in["Env"]);
  if (in.contains("Cmd")) c.cmd = Strings(in["Cmd"]);
  if (in.contains("Entrypoint")) c.entrypoint = Strings(in["Entrypoint"]);
  if (in.contains("Shell")) c.shell = Strings(in["Shell"]);
  if (in.contains("ExposedPorts")) c.exposed_ports = Keys(in["ExposedPorts"]);
  if (in.contains("Volumes")) c.volumes = Keys(in["Volumes"]);
  if (const auto l = in.find("Labels"); l != in.end() && l->is_object()) {
    for (const auto& [k, v] : l->items()) {
      // Added through SetLabel, so the labels come out sorted by name.
      if (v.is_string()) c.SetLabel(k, v.get<std::string>());
    }
  }
  if (const auto h = in.find("Healthcheck"); h != in.end() && h->is_object()) {
    Healthcheck hc;
    if (h->contains("Test")) hc.test = Strings((*h)["Test"]);
    hc.interval = Number(*h, "Interval");
    hc.timeout = Number(*h, "Timeout");
    hc.start_period = Number(*h, "StartPeriod");
    hc.start_interval = Number(*h, "StartInterval");
    // Retries is narrowed to int.
    hc.retries = static_cast<int>(Number(*h, "Retries"));
    c.healthcheck = hc;
  }
  return c;
}

namespace {

// The kept configuration of an image, if it belongs to the tree now in the store.
std::optional<json::Value> Stored(std::string_view image) {
  // A failed load and a missing stored configuration both count as none.
  auto text = api::LoadImageConfig(image);
  if (!text || !*text) return std::nullopt;
  auto value = json::Parse(**text);
  if (!value || !value->is_object()) return std::nullopt;
  return *value;
}

}  // namespace

Config LoadConfig(std::string_view image) {
  auto value = Stored(image);
  if (!value) return {};
  // The stored object is turned back into text for DecodeConfig, and anything it rejects gives a
  // default Config.
  auto config = DecodeConfig(value->dump());
  return config ? *config : Config{};
}

std::optional<std::string> BuiltKey(std::string_view image) {
  auto value = Stored(image);
  // Only a configuration that names its tree is trusted to tell an up-to-date image.
  if (!value || !value->contains(api::kTreeKey) || !value->contains("vesk_key") ||
      !(*value)["vesk_key"].is_string()) {
    return std::nullopt;
  }
  return (*value)["vesk_key"].get<std::string>();
}

// Nanoseconds from a sum of number-and-unit parts, e.g. "1h30m" is 3600e9 + 30·60e9 = 5.4e12 and
// "1.5s" is 1.5e9; a number without a unit, like "5", or one with a sign is rejected.
Result<std::int64_t> ParseDuration(std::string_view text) {
  const std::string original(text);
  if (text.empty()) return Fail(Errorf("invalid duration {}", original));
  double total = 0;
  while (!text.empty()) {
    std::size_t i = 0;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
      ++i;
    if (i == 0) return Fail(Errorf("invalid duration {}", original));
    // from_chars: a lone "." or a number out of range is a bad duration, never an exception
    // that would end the daemon's request thread.
    double number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + i, number);
    // "1.2.3" fails here, because from_chars stops after 1.2, short of the five characters
    // scanned.
    if (ec != std::errc() || end != text.data() + i) {
      return Fail(Errorf("invalid duration {}", original));
    }
    text.remove_prefix(i);
    std::size_t u = 0;
    while (u < text.size() && std::isalpha(static_cast<unsigned char>(text[u])))
      ++u;
    const std::string_view unit = text.substr(0, u);
    text.remove_prefix(u);
    // A unit not in the list, including an empty one, leaves scale at 0 and fails.
    double scale = 0;
    if (unit == "ns") scale = 1;
    if (unit == "us" || unit == "µs") scale = 1e3;
    if (unit == "ms") scale = 1e6;
    if (unit == "s") scale = 1e9;
    if (unit == "m") scale = 60e9;
    if (unit == "h") scale = 3600e9;
    if (scale == 0) return Fail(Errorf("invalid duration {}", original));
    total += number * scale;
  }
  // Beyond what the nanoseconds of an int64 hold (about 292 years) nothing is meant.
  if (!(total < 9.2e18)) return Fail(Errorf("invalid duration {}", original));
  // The conversion truncates, so "1.5ns" gives 1.
  return static_cast<std::int64_t>(total);
}

}  // namespace vesk::build
