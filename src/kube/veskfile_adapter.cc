/*
 * Copies a parsed VeskFile project into a Service: name, env, command as args, working directory,
 * ports, health check and volumes. The image comes from the caller, and only a port text that
 * fails to parse stops the copy.
 */
#include "kube/veskfile_adapter.h"

#include "util/path.h"

namespace vesk::kube {

Result<Service> FromVeskFile(const veskfile::File& file, const std::string& dir,
                             const std::string& image) {
  Service s;
  s.name = file.Name;
  if (s.name.empty()) {
    const std::string clean = path::Clean(dir);
    // Without a NAME, the last element of the cleaned directory names the service. If there is no
    // "/", rfind gives npos, and npos + 1 wraps to 0, so the whole text is the name.
    s.name = clean.substr(clean.rfind('/') + 1);
  }
  s.image = image;
  for (const auto& [k, v] : file.Env)
    s.env.emplace_back(k, v);
  // The project's command goes to the image's start script, as vesk up gives it.
  s.args = file.Cmd;
  s.working_dir = file.Workdir;
  for (const auto& text : file.Ports) {
    auto p = veskfile::ParsePort(text);
    if (!p) return Fail(p.error());
    s.ports.push_back({.container = p->container,
                       .published = p->host,
                       .protocol = p->protocol == "udp" ? "UDP" : "TCP"});
  }
  if (file.Health) {
    s.health = HealthCheck{.command = file.Health->cmd,
                           .interval = file.Health->interval,
                           .timeout = file.Health->timeout,
                           .start_period = file.Health->start,
                           .retries = file.Health->retries};
  }
  for (const auto& v : file.Volumes) {
    Volume out;
    out.target = v.Container;
    switch (v.Kind) {
      case veskfile::VolumeNamed:
        out.kind = VolumeKind::kNamed;
        out.name = v.Name;
        break;
      case veskfile::VolumeBind:
        out.kind = VolumeKind::kBind;
        out.source = v.Host;
        break;
      case veskfile::VolumeAnonymous:
        out.kind = VolumeKind::kAnonymous;
        break;
    }
    s.volumes.push_back(std::move(out));
  }
  return s;
}

}  // namespace vesk::kube
