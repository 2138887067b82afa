/*
 * Turns the Project model into an insertion-ordered JSON tree, then prints that tree as JSON or,
 * through a small emitter, as YAML. ToJSON writes networks, services (each through ServiceJSON)
 * and volumes. Because ordered_json keeps insertion order, keys come out in the order they are
 * inserted here, not sorted. FormatYAML walks the same tree and quotes a string only when Plain
 * rejects it.
 */
#include "compose/output.h"

#include <cctype>

namespace vesk::compose {
namespace {

using Json = nlohmann::ordered_json;

// Go's encoder writes a float64 in its shortest form: 0.5, 2 (not 2.0).
Json Number(double v) {
  // An integral value becomes an integer, so 2.0 prints as 2, while 0.5 stays a double.
  if (v == static_cast<double>(static_cast<std::int64_t>(v))) return static_cast<std::int64_t>(v);
  return v;
}

Json StringMap(const std::map<std::string, std::string>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m)
    out[k] = v;
  return out;
}

Json ServiceJSON(const Service& s) {
  Json j = Json::object();
  if (!s.profiles.empty()) j["profiles"] = s.profiles;
  // Limits are nested under deploy.resources.limits. Memory is written as a decimal byte string,
  // so 536870912 becomes "536870912".
  if (s.limits.any()) {
    Json limits = Json::object();
    if (s.limits.cpus) limits["cpus"] = Number(*s.limits.cpus);
    if (s.limits.memory) limits["memory"] = std::to_string(*s.limits.memory);
    if (s.limits.pids) limits["pids"] = *s.limits.pids;
    j["deploy"] = {{"resources", {{"limits", limits}}}};
  }
  if (!s.restart.empty()) j["restart"] = s.restart;
  // command and entrypoint are always present and are null when unset.
  j["command"] = s.command ? Json(*s.command) : Json(nullptr);
  j["entrypoint"] = s.entrypoint ? Json(*s.entrypoint) : Json(nullptr);
  if (!s.environment.empty()) {
    Json env = Json::object();
    for (const auto& [k, v] : s.environment)
      env[k] = v ? Json(*v) : Json(nullptr);
    j["environment"] = env;
  }
  if (!s.image.empty()) j["image"] = s.image;
  if (!s.labels.empty()) j["labels"] = StringMap(s.labels);
  // networks is always emitted, even when empty. A network attached with no settings maps to null.
  Json nets = Json::object();
  for (const auto& [name, n] : s.networks) {
    if (!n) {
      nets[name] = nullptr;
      continue;
    }
    Json e = Json::object();
    if (!n->aliases.empty()) e["aliases"] = n->aliases;
    nets[name] = e;
  }
  j["networks"] = nets;
  if (!s.volumes.empty()) {
    Json vols = Json::array();
    for (const auto& m : s.volumes) {
      Json v = {{"type", m.type}};
      if (!m.source.empty()) v["source"] = m.source;
      v["target"] = m.target;
      if (m.read_only) v["read_only"] = true;
      // A bind, volume or tmpfs mount gets its own sub-object even when that object is empty. Any
      // other type gets none.
      if (m.type == "bind") {
        Json b = Json::object();
        if (m.create_host_path) b["create_host_path"] = *m.create_host_path;
        v["bind"] = b;
      } else if (m.type == "volume") {
        Json o = Json::object();
        if (m.nocopy) o["nocopy"] = true;
        v["volume"] = o;
      } else if (m.type == "tmpfs") {
        Json t = Json::object();
        if (m.size) t["size"] = std::to_string(*m.size);
        v["tmpfs"] = t;
      }
      vols.push_back(v);
    }
    j["volumes"] = vols;
  }
  if (s.build) {
    // Once a build is set, context and dockerfile are always written. args and target appear only
    // when non-empty.
    Json b = {{"context", s.build->context}, {"dockerfile", s.build->dockerfile}};
    if (!s.build->args.empty()) b["args"] = StringMap(s.build->args);
    if (!s.build->target.empty()) b["target"] = s.build->target;
    j["build"] = b;
  }
  if (!s.depends_on.empty()) {
    Json deps = Json::object();
    for (const auto& [name, d] : s.depends_on) {
      // Every dependency carries both condition and required.
      deps[name] = {{"condition", d.condition}, {"required", d.required}};
    }
    j["depends_on"] = deps;
  }
  if (!s.expose.empty()) j["expose"] = s.expose;
  if (s.healthcheck) {
    const Health& h = *s.healthcheck;
    Json hj = Json::object();
    if (!h.test.empty()) hj["test"] = h.test;
    if (h.timeout) hj["timeout"] = *h.timeout;
    if (h.interval) hj["interval"] = *h.interval;
    if (h.retries) hj["retries"] = *h.retries;
    if (h.start_period) hj["start_period"] = *h.start_period;
    if (h.disable) hj["disable"] = true;
    j["healthcheck"] = hj;
  }
  if (!s.ports.empty()) {
    Json ports = Json::array();
    for (const auto& p : s.ports) {
      Json pj = {{"mode", p.mode}};
      if (!p.host_ip.empty()) pj["host_ip"] = p.host_ip;
      pj["target"] = p.target;
      if (!p.published.empty()) pj["published"] = p.published;
      pj["protocol"] = p.protocol;
      ports.push_back(pj);
    }
    j["ports"] = ports;
  }
  if (!s.working_dir.empty()) j["working_dir"] = s.working_dir;
  if (!s.user.empty()) j["user"] = s.user;
  if (s.init) j["init"] = *s.init;
  if (!s.stop_signal.empty()) j["stop_signal"] = s.stop_signal;
  if (s.stop_grace_period) j["stop_grace_period"] = *s.stop_grace_period;
  if (s.mem_limit) j["mem_limit"] = std::to_string(*s.mem_limit);
  if (s.cpus) j["cpus"] = Number(*s.cpus);
  if (s.pids_limit) j["pids_limit"] = *s.pids_limit;
  if (!s.container_name.empty()) j["container_name"] = s.container_name;
  if (!s.extra_hosts.empty()) {
    Json hosts = Json::array();
    // extra_hosts is flattened to one "host=ip" entry per address. Host "db" with two addresses
    // gives two entries.
    for (const auto& [host, ips] : s.extra_hosts) {
      for (const auto& ip : ips)
        hosts.push_back(host + "=" + ip);
    }
    j["extra_hosts"] = hosts;
  }
  return j;
}

// A plain YAML scalar only where it cannot read as anything but this string.
bool Plain(const std::string& s) {
  if (s.empty() || s == "null" || s == "true" || s == "false" || s == "~" || s == "yes" ||
      s == "no" || s == "on" || s == "off") {
    return false;
  }
  const unsigned char first = static_cast<unsigned char>(s.front());
  if (std::isdigit(first) != 0 || s.front() == '-' || s.front() == '.' || s.front() == '+') {
    return false;
  }
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_' && c != '-' && c != '.' &&
        c != '/') {
      return false;
    }
  }
  return true;
}

void YAML(const Json& v, int indent, std::string& out);

std::string Scalar(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    // A string that is not plain takes JSON's double-quoted form, which YAML also reads. The
    // replace handler substitutes invalid UTF-8 instead of throwing.
    return Plain(s) ? s : v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return v.dump();
}

// A non-empty collection continues on the following lines. An empty one is written inline as {} or
// [].
bool Collection(const Json& v) {
  return (v.is_object() || v.is_array()) && !v.empty();
}

// Called only with objects and arrays: anything that is not an object is iterated as an array.
// Nested blocks sit two spaces deeper than their key or dash.
void YAML(const Json& v, int indent, std::string& out) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  if (v.is_object()) {
    for (const auto& [k, item] : v.items()) {
      out += pad + Scalar(Json(k)) + ":";
      if (Collection(item)) {
        out += "\n";
        YAML(item, indent + 2, out);
      } else {
        out += " " +
               (item.is_object()  ? std::string("{}")
                : item.is_array() ? "[]"
                                  : Scalar(item)) +
               "\n";
      }
    }
    return;
  }
  // A collection inside a list prints a bare "-" line, with its contents two spaces deeper beneath
  // it.
  for (const auto& item : v) {
    out += pad + "-";
    if (Collection(item)) {
      out += "\n";
      YAML(item, indent + 2, out);
    } else {
      out += " " +
             (item.is_object()  ? std::string("{}")
              : item.is_array() ? "[]"
                                : Scalar(item)) +
             "\n";
    }
  }
}

}  // namespace

Json ToJSON(const Project& p) {
  Json j = {{"name", p.name}};
  Json nets = Json::object();
  for (const auto& [key, n] : p.networks) {
    Json nj = {{"name", n.name}};
    if (!n.driver.empty()) nj["driver"] = n.driver;
    // ipam is always written, as an empty object.
    nj["ipam"] = Json::object();
    if (n.external) nj["external"] = true;
    if (!n.labels.empty()) nj["labels"] = StringMap(n.labels);
    nets[key] = nj;
  }
  j["networks"] = nets;
  Json services = Json::object();
  for (const auto& [name, s] : p.services)
    services[name] = ServiceJSON(s);
  j["services"] = services;
  // volumes appears only when the project defines some, unlike networks.
  if (!p.volumes.empty()) {
    Json vols = Json::object();
    for (const auto& [key, v] : p.volumes) {
      Json vj = {{"name", v.name}};
      if (!v.driver.empty()) vj["driver"] = v.driver;
      if (v.external) vj["external"] = true;
      if (!v.labels.empty()) vj["labels"] = StringMap(v.labels);
      vols[key] = vj;
    }
    j["volumes"] = vols;
  }
  return j;
}

std::string FormatJSON(const Project& project) {
  return ToJSON(project).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string FormatYAML(const Project& project) {
  std::string out;
  YAML(ToJSON(project), 0, out);
  return out;
}

}  // namespace vesk::compose
