/*
 * Turns each service of a parsed compose project into the VeskFile record the daemon starts, and
 * writes that record to the JSON service file and reads it back. Translate builds one record from
 * the naming helpers (ContainerName, ServiceImage through StoreName, BridgeName). NotYetSupported
 * lists, by key path, what the record cannot express, and Clashes compares a set of translated
 * services for shared host ports. EncodeServiceFile writes the record together with the network's
 * full name; DecodeServiceFile reads back only the record, treating the keys that are written only
 * when set as optional.
 */
#include "compose/translate.h"

#include <nlohmann/json.hpp>
#include <regex>

#include "compose/quantities.h"
#include "util/path.h"
#include "util/sha256.h"
#include "veskfile/rules.h"

namespace vesk::compose {
namespace {

using Json = nlohmann::ordered_json;

// Truncates to whole milliseconds, so "1.5s" gives 1500000000 ns and then 1500, and "500us" gives
// 0; a missing text, or one ParseDuration rejects, gives the fallback instead of an error.
std::int64_t Millis(const std::optional<std::string>& d, std::int64_t fallback) {
  if (!d) return fallback;
  auto ns = ParseDuration(*d);
  return ns ? *ns / 1000000 : fallback;
}

}  // namespace

// The result is "c" plus 14 hex digits, 15 characters in all, and it is the same each time for the
// same full name, so every service on that network arrives at the same bridge.
std::string BridgeName(const std::string& full) {
  if (std::regex_match(full, veskfile::networkNamePattern())) return full;
  return "c" + Sha256Hex(full).substr(0, 14);
}

std::string StoreName(const std::string& reference) {
  if (std::regex_match(reference, veskfile::imageNamePattern())) return reference;
  std::string ref = reference;
  // The part from '@' on is cut before the slash search, so a digest never reaches the name.
  if (const std::size_t at = ref.find('@'); at != std::string::npos) ref.resize(at);
  // The last path element with its tag: "docker.io/library/postgres:16" -> "postgres-16".
  if (const std::size_t slash = ref.rfind('/'); slash != std::string::npos) ref.erase(0, slash + 1);
  std::string out;
  // Every character other than a letter, digit, '.', '_' or '-' becomes '-', which is how the ':'
  // before a tag gives "postgres-16".
  for (char c : ref) {
    const bool keep =
        std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-';
    out += keep ? c : '-';
  }
  // A name that is empty or starts with '.', '_' or '-' gets an "i" in front, so "_x" becomes
  // "i_x".
  if (out.empty() || std::isalnum(static_cast<unsigned char>(out.front())) == 0) {
    out = "i" + out;
  }
  // The cap is applied after the prefix, so two long references that share their first 128
  // characters end up with the same store name.
  if (out.size() > 128) out.resize(128);
  return out;
}

std::string ContainerName(const Project& p, const Service& s) {
  // Project "shop" and service "web" without container_name give "shop-web-1".
  return s.container_name.empty() ? fmt::format("{}-{}-1", p.name, s.name) : s.container_name;
}

std::string ServiceImage(const Project& p, const Service& s) {
  // A service with an image, or one with neither image nor build, passes its image text to
  // StoreName; only a build-only service is named "<project>-<service>", and that name is then
  // sanitized like any other reference.
  if (!s.image.empty() || !s.build) return StoreName(s.image);
  return StoreName(fmt::format("{}-{}", p.name, s.name));
}

std::vector<std::string> NotYetSupported(const Project& p) {
  std::vector<std::string> out;
  auto no = [&](const std::string& path) { out.push_back(path + ": not supported yet"); };
  for (const auto& [name, s] : p.services) {
    const std::string at = "services." + name;
    // Translate reads only the first network entry, so a second entry would be dropped without
    // notice.
    if (s.networks.size() > 1) no(at + ".networks (more than one)");
    for (std::size_t i = 0; i < s.volumes.size(); ++i) {
      // Translate turns a tmpfs mount into a bare target that carries neither read_only nor a
      // size; the size check applies to a volume of any type.
      if (s.volumes[i].type == "tmpfs" && s.volumes[i].read_only) {
        no(fmt::format("{}.volumes[{}].read_only (tmpfs)", at, i));
      }
      if (s.volumes[i].size) no(fmt::format("{}.volumes[{}].tmpfs.size", at, i));
    }
    for (std::size_t i = 0; i < s.ports.size(); ++i) {
      if (s.ports[i].published.find('-') != std::string::npos) {
        no(fmt::format("{}.ports[{}] (a published range for one port)", at, i));
      }
    }
    if (!s.extra_hosts.empty()) no(at + ".extra_hosts");
    // Translate skips a healthcheck with an empty test instead of failing, so that case is
    // reported here.
    if (s.healthcheck && s.healthcheck->disable == false && s.healthcheck->test.empty()) {
      no(at + ".healthcheck (without test)");
    }
  }
  for (const auto& [key, n] : p.networks) {
    if (n.external) no("networks." + key + ".external");
    // An empty driver counts as the default; only "bridge" for networks and "local" for volumes
    // pass.
    if (!n.driver.empty() && n.driver != "bridge") no("networks." + key + ".driver");
  }
  for (const auto& [key, v] : p.volumes) {
    if (v.external) no("volumes." + key + ".external");
    if (!v.driver.empty() && v.driver != "local") no("volumes." + key + ".driver");
  }
  return out;
}

// Fails only when a port or the stop signal does not parse, or when a non-shell healthcheck test
// names no command; each failure names the service's key path.
Result<Translated> Translate(const Project& p, const Service& s) {
  Translated t;
  veskfile::File& f = t.file;
  f.Image = ServiceImage(p, s);
  f.Name = ContainerName(p, s);
  f.Workdir = s.working_dir;
  f.User = s.user;
  const std::string network = s.networks.empty() ? "default" : s.networks.begin()->first;
  // at() throws when the project has no entry for this name, so the project must list every
  // network its services name, including "default".
  t.network = p.networks.at(network).name;
  f.Network = BridgeName(t.network);
  for (const auto& [k, v] : s.environment) {
    // An environment entry without a value is left out rather than set to an empty string.
    if (v) f.Env[k] = *v;
  }
  for (const auto& port : s.ports) {
    if (port.published.empty()) continue;  // reachable on its networks only
    std::string text = port.host_ip.empty() || port.host_ip == "0.0.0.0"
                           ? fmt::format("{}:{}", port.published, port.target)
                           : fmt::format("{}:{}:{}", port.host_ip, port.published, port.target);
    if (port.protocol == "udp") text += "/udp";
    auto parsed = veskfile::ParsePort(text);
    if (!parsed) return Fail(Wrap(parsed.error(), fmt::format("services.{}.ports", s.name)));
    f.Ports.push_back(parsed->Text());
  }
  // Entrypoint words come first and command words are appended, so ["tini","--"] plus ["app"]
  // gives tini -- app.
  if (s.entrypoint) f.Cmd = *s.entrypoint;
  if (s.command) f.Cmd.insert(f.Cmd.end(), s.command->begin(), s.command->end());
  for (const auto& m : s.volumes) {
    if (m.type == "tmpfs") {
      f.Tmpfs.push_back(m.target);
      continue;
    }
    veskfile::Volume v{.Container = m.target, .ReadOnly = m.read_only};
    if (m.type == "bind") {
      v.Kind = veskfile::VolumeBind;
      // A relative source such as "./data" is joined to the project's workdir; an absolute one is
      // only cleaned.
      v.Host = m.source.starts_with("/") ? path::Clean(m.source) : path::Join(p.workdir, m.source);
    } else if (!m.source.empty()) {
      v.Kind = veskfile::VolumeNamed;
      v.Name = p.volumes.at(m.source).name;
    }
    f.Volumes.push_back(std::move(v));
  }
  if (!s.stop_signal.empty()) {
    auto sig = veskfile::ParseSignal(s.stop_signal);
    if (!sig) return Fail(Wrap(sig.error(), fmt::format("services.{}.stop_signal", s.name)));
    f.StopSignal = *sig;
  }
  f.NetworkLabels["vesk.compose.project"] = p.name;
  f.Aliases.push_back(s.name);
  // The service name is always the first alias; the first network entry's own aliases follow when
  // that entry has a value.
  if (const auto& n = s.networks.begin()->second; n) {
    f.Aliases.insert(f.Aliases.end(), n->aliases.begin(), n->aliases.end());
  }
  f.Init = s.init.value_or(false);
  // deploy.resources.limits wins over the older service-level keys, as the common tools read them.
  f.MemoryLimit = s.limits.memory ? s.limits.memory : s.mem_limit;
  f.CpuLimit = s.limits.cpus ? s.limits.cpus : s.cpus;
  f.PidsLimit = s.limits.pids ? s.limits.pids : s.pids_limit;
  // "no" becomes an empty Restart; any other text passes through unchanged.
  f.Restart = s.restart == "no" ? "" : s.restart;
  // The check is built only when it is enabled and has a test whose first word is not "NONE".
  if (s.healthcheck && !s.healthcheck->disable && !s.healthcheck->test.empty() &&
      s.healthcheck->test.front() != "NONE") {
    const Health& h = *s.healthcheck;
    veskfile::HealthCheck hc;
    // Unset values default to an interval of 30000 ms, a timeout of 30000 ms, a start period of 0
    // and 3 retries.
    hc.interval = std::chrono::milliseconds(Millis(h.interval, 30000));
    hc.timeout = std::chrono::milliseconds(Millis(h.timeout, 30000));
    hc.start = std::chrono::milliseconds(Millis(h.start_period, 0));
    hc.retries = h.retries.value_or(3);
    // "CMD-SHELL" runs its second word through /bin/sh -c; for any other first word that word is
    // dropped, so ["CMD","curl","-f","x"] runs curl -f x, and a bare ["CMD"] leaves cmd empty,
    // which is refused below.
    if (h.test.front() == "CMD-SHELL") {
      hc.cmd = {"/bin/sh", "-c", h.test.size() > 1 ? h.test[1] : ""};
    } else {
      hc.cmd.assign(h.test.begin() + 1, h.test.end());
    }
    if (hc.cmd.empty()) return Fail(Errorf("services.{}.healthcheck.test is empty", s.name));
    f.Health = std::move(hc);
  }
  return t;
}

// Each port is compared with every earlier one, and each clashing pair gives one line with the
// earlier owner named first. Three services that publish the same port give three lines, and a
// service that publishes a port twice is named twice.
std::vector<std::string> Clashes(const std::vector<std::pair<std::string, Translated>>& services) {
  std::vector<std::string> out;
  std::vector<std::pair<veskfile::PortMapping, std::string>> ports;
  for (const auto& [service, t] : services) {
    for (const auto& text : t.file.Ports) {
      auto port = veskfile::ParsePort(text);
      if (!port) continue;  // Translate made it from a checked port
      for (const auto& [other, owner] : ports) {
        const bool overlap =
            other.everyAddress() || port->everyAddress() || other.address == port->address;
        if (other.host == port->host && other.protocol == port->protocol && overlap) {
          out.push_back(fmt::format("services {} and {} both publish host port {}/{}", owner,
                                    service, port->host, port->protocol));
        }
      }
      ports.emplace_back(*port, service);
    }
  }
  return out;
}

// Output key order follows the insertion order here because ordered_json keeps it. The volume kind
// is written as the enum's integer, so changing VolumeKind's order changes how existing files read
// back.
std::string EncodeServiceFile(const Translated& t) {
  const veskfile::File& f = t.file;
  Json j = {{"image", f.Image},
            {"name", f.Name},
            {"workdir", f.Workdir},
            {"network", f.Network},
            {"network_full_name", t.network}};
  // env and volumes are always present, even when empty, because DecodeServiceFile requires both
  // with at().
  j["env"] = Json::object();
  for (const auto& [k, v] : f.Env)
    j["env"][k] = v;
  j["ports"] = f.Ports;
  j["cmd"] = f.Cmd;
  j["volumes"] = Json::array();
  for (const auto& v : f.Volumes) {
    Json entry = {{"kind", static_cast<int>(v.Kind)},
                  {"name", v.Name},
                  {"host", v.Host},
                  {"container", v.Container}};
    if (v.ReadOnly) entry["read_only"] = true;
    j["volumes"].push_back(std::move(entry));
  }
  // tmpfs is written only when it has entries, like the optional keys below, and DecodeServiceFile
  // reads all of these with contains().
  if (!f.Tmpfs.empty()) j["tmpfs"] = f.Tmpfs;
  j["stop_signal"] = f.StopSignal;
  j["init"] = f.Init;
  j["restart"] = f.Restart;
  j["aliases"] = f.Aliases;
  j["network_labels"] = f.NetworkLabels;
  // Only when set, so that the file of a service without one reads as it always did.
  if (!f.User.empty()) j["user"] = f.User;
  if (f.MemoryLimit) j["memory_limit"] = *f.MemoryLimit;
  if (f.CpuLimit) j["cpu_limit"] = *f.CpuLimit;
  if (f.PidsLimit) j["pids_limit"] = *f.PidsLimit;
  if (f.Health) {
    j["health"] = {{"interval_ms", f.Health->interval.count()},
                   {"timeout_ms", f.Health->timeout.count()},
                   {"retries", f.Health->retries},
                   {"start_ms", f.Health->start.count()},
                   {"cmd", f.Health->cmd}};
  }
  return j.dump(2);
}

Result<veskfile::File> DecodeServiceFile(std::string_view text) {
  // Parsing with exceptions off turns bad text into a discarded value instead of a throw; inside
  // the try, a missing key or a wrong type throws a json exception that becomes the error. The
  // network_full_name key is not read back.
  const Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error("service file is not JSON"));
  veskfile::File f;
  try {
    f.Image = j.at("image").get<std::string>();
    f.Name = j.at("name").get<std::string>();
    f.Workdir = j.at("workdir").get<std::string>();
    f.Network = j.at("network").get<std::string>();
    f.Env = j.at("env").get<std::map<std::string, std::string>>();
    f.Ports = j.at("ports").get<std::vector<std::string>>();
    f.Cmd = j.at("cmd").get<std::vector<std::string>>();
    for (const auto& v : j.at("volumes")) {
      f.Volumes.push_back({.Kind = static_cast<veskfile::VolumeKind>(v.at("kind").get<int>()),
                           .Name = v.at("name").get<std::string>(),
                           .Host = v.at("host").get<std::string>(),
                           .Container = v.at("container").get<std::string>(),
                           .ReadOnly = v.value("read_only", false)});
    }
    if (j.contains("tmpfs")) f.Tmpfs = j.at("tmpfs").get<std::vector<std::string>>();
    f.StopSignal = j.at("stop_signal").get<int>();
    f.Init = j.at("init").get<bool>();
    f.Restart = j.at("restart").get<std::string>();
    // aliases and network_labels are always written, yet they are optional here.
    if (j.contains("aliases")) f.Aliases = j.at("aliases").get<std::vector<std::string>>();
    if (j.contains("network_labels")) {
      f.NetworkLabels = j.at("network_labels").get<std::map<std::string, std::string>>();
    }
    if (j.contains("user")) f.User = j.at("user").get<std::string>();
    if (j.contains("memory_limit")) f.MemoryLimit = j.at("memory_limit").get<std::int64_t>();
    if (j.contains("cpu_limit")) f.CpuLimit = j.at("cpu_limit").get<double>();
    if (j.contains("pids_limit")) f.PidsLimit = j.at("pids_limit").get<std::int64_t>();
    if (j.contains("health")) {
      const Json& h = j.at("health");
      veskfile::HealthCheck hc;
      hc.interval = std::chrono::milliseconds(h.at("interval_ms").get<std::int64_t>());
      hc.timeout = std::chrono::milliseconds(h.at("timeout_ms").get<std::int64_t>());
      hc.retries = h.at("retries").get<int>();
      hc.start = std::chrono::milliseconds(h.at("start_ms").get<std::int64_t>());
      hc.cmd = h.at("cmd").get<std::vector<std::string>>();
      f.Health = std::move(hc);
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("service file: {}", e.what()));
  }
  return f;
}

}  // namespace vesk::compose
