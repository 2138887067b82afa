/*
 * Turns compose-style services into Kubernetes objects. Each service gives a Deployment, plus a
 * Service when any port is published, and the named volumes they mount give PersistentVolumeClaims
 * added after all services. Object names come from ObjectName, and Manifests refuses two services
 * or two volumes that map to one name. Health checks become exec liveness and readiness probes,
 * memory and CPU limits become quantities set as both limits and requests, and bind mounts are
 * refused.
 */
#include "kube/manifests.h"

#include <cmath>
#include <map>
#include <set>

#include "kube/names.h"

namespace vesk::kube {
namespace {

constexpr const char* kNameLabel = "app.kubernetes.io/name";
constexpr const char* kManagedLabel = "app.kubernetes.io/managed-by";

json::Value Strings(const std::vector<std::string>& v) {
  json::Value a = json::Value::array();
  for (const auto& s : v)
    a.push_back(s);
  return a;
}

// Whole seconds, rounded up, at least min: probes count in seconds.
std::int64_t Seconds(std::chrono::milliseconds d, std::int64_t min) {
  // Adds 999 before dividing so any fraction rounds up; e.g. 1500 ms gives 2, and 0 ms with min 1
  // gives 1.
  return std::max<std::int64_t>(min, (d.count() + 999) / 1000);
}

json::Value Probe(const HealthCheck& h) {
  json::Value p = json::Value::object();
  p["exec"] = {{"command", Strings(h.command)}};
  // A start period is written only when positive; interval and timeout are always written, at
  // least one second each.
  if (h.start_period.count() > 0) p["initialDelaySeconds"] = Seconds(h.start_period, 0);
  p["periodSeconds"] = Seconds(h.interval, 1);
  p["timeoutSeconds"] = Seconds(h.timeout, 1);
  // Retries below one still give a threshold of one.
  p["failureThreshold"] = std::max(1, h.retries);
  return p;
}

std::string VolumeName(const Volume& v) {
  // An anonymous volume takes its name from its mount target, prefixed with anon, since it has no
  // name of its own.
  return v.kind == VolumeKind::kNamed ? ObjectName(v.name) : ObjectName("anon" + v.target);
}

Result<json::Value> Deployment(const Service& s, const std::string& name) {
  const json::Value labels = {{kNameLabel, name}, {kManagedLabel, "vesk"}};
  json::Value c = json::Value::object();
  c["name"] = name;
  c["image"] = s.image;
  if (!s.command.empty()) c["command"] = Strings(s.command);
  if (!s.args.empty()) c["args"] = Strings(s.args);
  if (!s.working_dir.empty()) c["workingDir"] = s.working_dir;
  if (!s.env.empty()) {
    json::Value env = json::Value::array();
    for (const auto& [k, v] : s.env)
      env.push_back({{"name", k}, {"value", v}});
    c["env"] = std::move(env);
  }
  if (!s.ports.empty()) {
    json::Value ports = json::Value::array();
    std::set<std::pair<int, std::string>> seen;
    for (const auto& p : s.ports) {
      // A container port repeated with the same protocol is listed once; e.g. 80:80 and 8080:80,
      // both TCP, give one containerPort 80.
      if (!seen.insert({p.container, p.protocol}).second) continue;
      ports.push_back({{"containerPort", p.container}, {"protocol", p.protocol}});
    }
    c["ports"] = std::move(ports);
  }
  json::Value res = json::Value::object();
  if (s.limits.memory_bytes) res["memory"] = MemoryQuantity(*s.limits.memory_bytes);
  if (s.limits.cpus) res["cpu"] = CpuQuantity(*s.limits.cpus);
  // Requests equal limits, so the scheduler reserves exactly what the container may use.
  if (!res.empty()) c["resources"] = {{"limits", res}, {"requests", res}};
  if (s.health) {
    c["livenessProbe"] = Probe(*s.health);
    c["readinessProbe"] = Probe(*s.health);
  }
  json::Value mounts = json::Value::array();
  json::Value volumes = json::Value::array();
  for (const auto& v : s.volumes) {
    if (v.kind == VolumeKind::kBind) {
      return Fail(
          Errorf("service {}: the bind mount {} on {} has no equivalent in a cluster; use "
                 "a named volume or bake the files into the image",
                 s.name, v.source, v.target));
    }
    const std::string vname = VolumeName(v);
    json::Value m = {{"name", vname}, {"mountPath", v.target}};
    if (v.read_only) m["readOnly"] = true;
    mounts.push_back(std::move(m));
    if (v.kind == VolumeKind::kNamed) {
      volumes.push_back({{"name", vname}, {"persistentVolumeClaim", {{"claimName", vname}}}});
    } else {
      // Non-named volumes reaching here get an emptyDir, which lasts only as long as the pod.
      volumes.push_back({{"name", vname}, {"emptyDir", json::Value::object()}});
    }
  }
  if (!mounts.empty()) c["volumeMounts"] = std::move(mounts);

  json::Value pod = json::Value::object();
  pod["restartPolicy"] = "Always";
  if (s.stop_grace) pod["terminationGracePeriodSeconds"] = s.stop_grace->count();
  pod["containers"] = json::Value::array({std::move(c)});
  if (!volumes.empty()) pod["volumes"] = std::move(volumes);

  json::Value d = json::Value::object();
  d["apiVersion"] = "apps/v1";
  d["kind"] = "Deployment";
  d["metadata"] = {{"name", name}, {"labels", labels}};
  d["spec"] = json::Value::object();
  d["spec"]["replicas"] = 1;
  // The selector must match the template's labels; only the name label is used for it.
  d["spec"]["selector"] = {{"matchLabels", {{kNameLabel, name}}}};
  d["spec"]["template"] = {{"metadata", {{"labels", labels}}}, {"spec", std::move(pod)}};
  return d;
}

std::optional<json::Value> ServiceDoc(const Service& s, const std::string& name) {
  json::Value ports = json::Value::array();
  std::set<std::pair<int, std::string>> seen;
  for (const auto& p : s.ports) {
    // Only published ports enter the Service, each published port and protocol once; e.g. 8080:80
    // over TCP gives port 8080 to targetPort 80, named tcp-8080.
    if (p.published <= 0 || !seen.insert({p.published, p.protocol}).second) continue;
    ports.push_back(
        {{"name", fmt::format("{}-{}", p.protocol == "UDP" ? "udp" : "tcp", p.published)},
         {"port", p.published},
         {"targetPort", p.container},
         {"protocol", p.protocol}});
  }
  // No published port means no Service object at all.
  if (ports.empty()) return std::nullopt;
  json::Value d = json::Value::object();
  d["apiVersion"] = "v1";
  d["kind"] = "Service";
  d["metadata"] = {{"name", name}, {"labels", {{kNameLabel, name}, {kManagedLabel, "vesk"}}}};
  d["spec"] = {{"type", "ClusterIP"}, {"selector", {{kNameLabel, name}}}, {"ports", ports}};
  return d;
}

json::Value Claim(const std::string& name) {
  json::Value d = json::Value::object();
  d["apiVersion"] = "v1";
  d["kind"] = "PersistentVolumeClaim";
  d["metadata"] = {{"name", name}, {"labels", {{kManagedLabel, "vesk"}}}};
  d["spec"] = {{"accessModes", json::Value::array({"ReadWriteOnce"})},
               {"resources", {{"requests", {{"storage", kDefaultClaim}}}}}};
  return d;
}

}  // namespace

std::string MemoryQuantity(std::int64_t bytes) {
  constexpr std::pair<std::int64_t, const char*> kUnits[] = {
      {1LL << 30, "Gi"}, {1LL << 20, "Mi"}, {1LL << 10, "Ki"}};
  for (const auto& [unit, suffix] : kUnits) {
    // The largest unit that divides evenly wins; e.g. 1610612736 bytes is not whole in Gi but
    // gives 1536Mi, and 1000 stays plain 1000.
    if (bytes >= unit && bytes % unit == 0) return fmt::format("{}{}", bytes / unit, suffix);
  }
  return std::to_string(bytes);
}

std::string CpuQuantity(double cpus) {
  // A limit is never rounded down to none: the least a quantity says is one thousandth.
  const auto milli =
      std::max<std::int64_t>(1, static_cast<std::int64_t>(std::llround(cpus * 1000)));
  // e.g. 1.5 cpus gives 1500m, 2.0 gives 2, and 0.0001 still gives 1m.
  if (milli % 1000 == 0) return std::to_string(milli / 1000);
  return fmt::format("{}m", milli);
}

Result<std::vector<Document>> Manifests(const std::vector<Service>& services) {
  std::vector<Document> docs;
  std::map<std::string, std::string> claims;  // object name -> the volume name it came from
  std::map<std::string, std::string> names;   // object name -> the service it came from
  for (const auto& s : services) {
    const std::string name = ObjectName(s.name);
    // Two services whose object names collide fail the whole run rather than overwriting one
    // another.
    if (auto [it, fresh] = names.emplace(name, s.name); !fresh) {
      return Fail(Errorf("services {} and {} would both be named {}", it->second, s.name, name));
    }
    auto d = Deployment(s, name);
    if (!d) return Fail(d.error());
    docs.push_back({"Deployment", name, std::move(*d)});
    if (auto svc = ServiceDoc(s, name)) docs.push_back({"Service", name, std::move(*svc)});
    for (const auto& v : s.volumes) {
      if (v.kind != VolumeKind::kNamed) continue;
      const std::string claim = ObjectName(v.name);
      // The same volume used by several services is one claim; only different volume names meeting
      // on one object name are an error.
      if (auto [it, fresh] = claims.emplace(claim, v.name); !fresh && it->second != v.name) {
        return Fail(Errorf("volumes {} and {} would both be named {}", it->second, v.name, claim));
      }
    }
  }
  // Claims follow every Deployment and Service, in the map's sorted order by object name.
  for (const auto& [claim, from] : claims)
    docs.push_back({"PersistentVolumeClaim", claim, Claim(claim)});
  return docs;
}

}  // namespace vesk::kube
