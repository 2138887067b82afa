/*
 * Reads a merged compose tree into the Project model, checking types and values as it goes.
 * Normalise walks the top-level sections and hands each service to Reader::service. That method
 * dispatches each key to a reader, which turns short forms into long ones and fails with an error
 * naming the dotted path, such as "services.web.ports[0].target must be a port in 1-65535". Keys
 * the model has no place for do not fail the load: Reader collects them in unsupported, which is
 * moved into the Project at the end. A service outside the selected profiles is dropped after it
 * has been read, and the default network is defined when a kept service uses it.
 */
#include "compose/normalise.h"

#include <algorithm>
#include <set>

#include "compose/forms.h"
#include "compose/merge.h"
#include "compose/quantities.h"
#include "util/files.h"
#include "util/path.h"

namespace vesk::compose {
namespace {

// Builds the dotted path used in messages. An empty path gives the key alone, so root keys read
// "services" and not ".services".
std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// Holds the options by reference, so they must outlive the Reader. Its unsupported list grows
// across every call, in the order keys are visited.
class Reader {
 public:
  explicit Reader(const LoadOptions& options) : options_(options) {}

  std::vector<std::string> unsupported;

  // Notes every key of `node` outside `known`; "x-" keys are extensions and ignored.
  void keys(const Node& node, const std::string& path,
            std::initializer_list<std::string_view> known) {
    for (const auto& [key, value] : node.entries) {
      if (key.starts_with("x-")) continue;
      // An unknown key is noted, for example "services.web.secrets: not supported", and reading
      // carries on.
      if (std::find(known.begin(), known.end(), key) == known.end()) {
        unsupported.push_back(Join(path, key) + ": not supported");
      }
    }
  }

  // Produces "<path> must be <what>", for example "services.web.ports must be a list".
  static Error bad(const std::string& path, std::string_view what) {
    return Errorf("{} must be {}", path, what);
  }

  // Only a Scalar passes; a null fails here too. Callers that treat null as "not set" therefore
  // check isNull before calling.
  static Result<std::string> scalar(const Node& n, const std::string& path) {
    if (n.kind != Node::Scalar) return Fail(bad(path, "a single value"));
    return n.value;
  }

  // Each element gets an indexed path such as "services.web.profiles[2]", and the first element
  // that is not a scalar stops the read.
  static Result<std::vector<std::string>> strings(const Node& n, const std::string& path) {
    if (n.kind != Node::Sequence) return Fail(bad(path, "a list"));
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      auto s = scalar(n.items[i], fmt::format("{}[{}]", path, i));
      if (!s) return Fail(s.error());
      out.push_back(std::move(*s));
    }
    return out;
  }

  // A command: a list as is, a line split into words.
  static Result<std::vector<std::string>> command(const Node& n, const std::string& path) {
    if (n.kind == Node::Scalar) {
      // A split failure is wrapped with the path, so the message names the command's key.
      auto words = SplitWords(n.value);
      if (!words) return Fail(Wrap(words.error(), path));
      return words;
    }
    return strings(n, path);
  }

  static Result<std::map<std::string, std::string>> stringMap(const Node& in,
                                                              const std::string& path) {
    // ListToMap first, so both the list and the mapping forms are accepted, with a repeated key
    // keeping its last value.
    const Node n = ListToMap(in);
    if (n.kind != Node::Mapping) return Fail(bad(path, "a mapping or a list of KEY=VALUE"));
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : n.entries) {
      // A bare name becomes an empty string here. environment, by contrast, looks such a name up.
      if (v.kind == Node::Null) {
        out[k] = "";
        continue;
      }
      auto s = scalar(v, Join(path, k));
      if (!s) return Fail(s.error());
      out[k] = std::move(*s);
    }
    return out;
  }

  // bytes, duration, number, integer and boolean share one shape: the value must be a scalar, the
  // quantities parser converts it, and a parse error is wrapped with the path.
  Result<std::int64_t> bytes(const Node& n, const std::string& path) {
    auto s = scalar(n, path);
    if (!s) return Fail(s.error());
    auto v = ParseBytes(*s);
    if (!v) return Fail(Wrap(v.error(), path));
    return v;
  }

  Result<std::string> duration(const Node& n, const std::string& path) {
    auto s = scalar(n, path);
    if (!s) return Fail(s.error());
    auto v = ParseDuration(*s);
    if (!v) return Fail(Wrap(v.error(), path));
    // The text is parsed and formatted back, so the model holds the formatter's spelling rather
    // than the file's.
    return FormatDuration(*v);
  }

  Result<double> number(const Node& n, const std::string& path) {
    auto s = scalar(n, path);
    if (!s) return Fail(s.error());
    auto v = ParseNumber(*s);
    if (!v) return Fail(Wrap(v.error(), path));
    return v;
  }

  Result<std::int64_t> integer(const Node& n, const std::string& path) {
    auto s = scalar(n, path);
    if (!s) return Fail(s.error());
    auto v = ParseInteger(*s);
    if (!v) return Fail(Wrap(v.error(), path));
    return v;
  }

  Result<bool> boolean(const Node& n, const std::string& path) {
    auto s = scalar(n, path);
    if (!s) return Fail(s.error());
    auto v = ParseBool(*s);
    if (!v) return Fail(Wrap(v.error(), path));
    return v;
  }

  // Values written in the file are stored before env_file is read in service(), and try_emplace
  // there keeps them. A bare name is looked up: if the lookup has HOME=x, "- HOME" stores "x".
  // With no lookup or no value, the name is stored as nullopt, meaning not set.
  Status environment(const Node& in, const std::string& path, Service& s) {
    const Node n = ListToMap(in);
    if (n.kind != Node::Mapping) return Fail(bad(path, "a mapping or a list of KEY=VALUE"));
    for (const auto& [k, v] : n.entries) {
      if (v.kind == Node::Null) {
        s.environment[k] = options_.lookup ? options_.lookup(k) : std::nullopt;
        continue;
      }
      auto value = scalar(v, Join(path, k));
      if (!value) return Fail(value.error());
      s.environment[k] = std::move(*value);
    }
    return {};
  }

  // Accepts a path or a list whose entries are paths or {path, required, format} mappings. The
  // format key is accepted but not read. A plain path is always required.
  Status envFiles(const Node& n, const std::string& path, Service& s) {
    std::vector<std::pair<std::string, bool>> files;  // path, required
    if (n.kind == Node::Scalar) files.emplace_back(n.value, true);
    if (n.kind == Node::Sequence) {
      for (std::size_t i = 0; i < n.items.size(); ++i) {
        const Node& item = n.items[i];
        const std::string sub = fmt::format("{}[{}]", path, i);
        if (item.kind == Node::Mapping) {
          keys(item, sub, {"path", "required", "format"});
          const Node* p = item.find("path");
          if (!p) return Fail(bad(sub + ".path", "set"));
          bool required = true;
          if (const Node* r = item.find("required")) {
            auto b = boolean(*r, sub + ".required");
            if (!b) return Fail(b.error());
            required = *b;
          }
          files.emplace_back(p->value, required);
        } else {
          auto v = scalar(item, sub);
          if (!v) return Fail(v.error());
          files.emplace_back(*v, true);
        }
      }
    }
    // Checked after the list loop. A mapping or null fails, while a sequence or scalar has already
    // filled files.
    if (n.kind == Node::Mapping || n.kind == Node::Null) return Fail(bad(path, "a path or a list"));
    std::map<std::string, std::string> values;
    for (const auto& [file, required] : files) {
      // A relative path is read against the workdir from the options.
      const std::string full = file.starts_with("/") ? file : path::Join(options_.workdir, file);
      auto text = files::Read(full);
      // Any read failure counts as "not found". An optional file is skipped, while a required one
      // ends the read.
      if (!text) {
        if (!required) continue;
        return Fail(Errorf("{}: env file {} not found", path, full));
      }
      auto parsed = ParseEnvFile(*text, full);
      if (!parsed) return Fail(parsed.error());
      // A later file overrides a name set by an earlier one.
      for (auto& [k, v] : *parsed)
        values[k] = v;
    }
    // What the service sets itself wins over its files.
    for (auto& [k, v] : values)
      s.environment.try_emplace(k, v);
    return {};
  }

  Status ports(const Node& n, const std::string& path, Service& s) {
    if (n.kind != Node::Sequence) return Fail(bad(path, "a list"));
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      const Node& item = n.items[i];
      const std::string sub = fmt::format("{}[{}]", path, i);
      // The short form can yield several ports, and all of them are appended.
      if (item.kind == Node::Scalar) {
        auto parsed = ParseShortPort(item.value);
        if (!parsed) return Fail(Wrap(parsed.error(), sub));
        for (auto& p : *parsed)
          s.ports.push_back(std::move(p));
        continue;
      }
      if (item.kind != Node::Mapping) return Fail(bad(sub, "a port or a mapping"));
      // The "name" key is accepted but not read.
      keys(item, sub, {"target", "published", "host_ip", "protocol", "mode", "name"});
      Port p;
      const Node* target = item.find("target");
      if (!target) return Fail(bad(sub + ".target", "set"));
      auto t = integer(*target, sub + ".target");
      if (!t) return Fail(t.error());
      if (*t < 1 || *t > 65535) return Fail(bad(sub + ".target", "a port in 1-65535"));
      p.target = static_cast<int>(*t);
      // Published is kept as text, and left empty when missing or null. Null optional fields keep
      // the Port defaults: tcp, ingress and every address.
      if (const Node* v = item.find("published"); v && !v->isNull()) {
        auto pub = scalar(*v, sub + ".published");
        if (!pub) return Fail(pub.error());
        p.published = *pub;
      }
      if (const Node* v = item.find("host_ip"); v && !v->isNull()) {
        auto ip = scalar(*v, sub + ".host_ip");
        if (!ip) return Fail(ip.error());
        p.host_ip = *ip;
      }
      if (const Node* v = item.find("protocol"); v && !v->isNull()) {
        auto proto = scalar(*v, sub + ".protocol");
        if (!proto) return Fail(proto.error());
        if (*proto != "tcp" && *proto != "udp") return Fail(bad(sub + ".protocol", "tcp or udp"));
        p.protocol = *proto;
      }
      if (const Node* v = item.find("mode"); v && !v->isNull()) {
        auto mode = scalar(*v, sub + ".mode");
        if (!mode) return Fail(mode.error());
        if (*mode != "ingress" && *mode != "host") {
          return Fail(bad(sub + ".mode", "ingress or host"));
        }
        p.mode = *mode;
      }
      s.ports.push_back(std::move(p));
    }
    return {};
  }

  Status volumes(const Node& n, const std::string& path, Service& s) {
    if (n.kind != Node::Sequence) return Fail(bad(path, "a list"));
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      const Node& item = n.items[i];
      const std::string sub = fmt::format("{}[{}]", path, i);
      // The short form is parsed whole by ParseShortMount.
      if (item.kind == Node::Scalar) {
        auto m = ParseShortMount(item.value);
        if (!m) return Fail(Wrap(m.error(), sub));
        s.volumes.push_back(std::move(*m));
        continue;
      }
      if (item.kind != Node::Mapping) return Fail(bad(sub, "a volume or a mapping"));
      keys(item, sub, {"type", "source", "target", "read_only", "volume", "tmpfs", "bind"});
      Mount m;
      // Copies a key's scalar into a string field. A missing or null key leaves the field empty.
      auto field = [&](std::string_view key, std::string& into) -> Status {
        if (const Node* v = item.find(key); v && !v->isNull()) {
          auto value = scalar(*v, Join(sub, key));
          if (!value) return Fail(value.error());
          into = *value;
        }
        return {};
      };
      if (auto st = field("type", m.type); !st) return st;
      if (auto st = field("source", m.source); !st) return st;
      if (auto st = field("target", m.target); !st) return st;
      // An absent type is empty and fails here, so the long form always needs one of the three
      // types.
      if (m.type != "bind" && m.type != "volume" && m.type != "tmpfs") {
        return Fail(bad(sub + ".type", "bind, volume or tmpfs"));
      }
      // An empty or relative target is rejected, for example "data" instead of "/data".
      if (m.target.empty() || m.target.front() != '/') {
        return Fail(bad(sub + ".target", "an absolute path"));
      }
      if (m.type == "bind" && m.source.empty()) return Fail(bad(sub + ".source", "set"));
      if (const Node* v = item.find("read_only")) {
        auto b = boolean(*v, sub + ".read_only");
        if (!b) return Fail(b.error());
        m.read_only = *b;
      }
      // The volume, tmpfs and bind blocks are read whatever the type is. A block that is not a
      // mapping is ignored without a note.
      if (const Node* v = item.find("volume"); v && v->kind == Node::Mapping) {
        keys(*v, sub + ".volume", {"nocopy"});
        if (const Node* nc = v->find("nocopy")) {
          auto b = boolean(*nc, sub + ".volume.nocopy");
          if (!b) return Fail(b.error());
          m.nocopy = *b;
        }
      }
      if (const Node* v = item.find("tmpfs"); v && v->kind == Node::Mapping) {
        keys(*v, sub + ".tmpfs", {"size"});
        if (const Node* size = v->find("size")) {
          auto b = bytes(*size, sub + ".tmpfs.size");
          if (!b) return Fail(b.error());
          m.size = *b;
        }
      }
      if (const Node* v = item.find("bind"); v && v->kind == Node::Mapping) {
        keys(*v, sub + ".bind", {"create_host_path"});
        if (const Node* c = v->find("create_host_path")) {
          auto b = boolean(*c, sub + ".bind.create_host_path");
          if (!b) return Fail(b.error());
          m.create_host_path = *b;
        }
      }
      s.volumes.push_back(std::move(m));
    }
    return {};
  }

  Status networks(const Node& n, const std::string& path, Service& s) {
    // In the list form every name gets no settings, and a repeated name collapses into one map
    // entry.
    if (n.kind == Node::Sequence) {
      auto names = strings(n, path);
      if (!names) return Fail(names.error());
      for (auto& name : *names)
        s.networks[name] = std::nullopt;
      return {};
    }
    if (n.kind != Node::Mapping) return Fail(bad(path, "a list or a mapping"));
    for (const auto& [name, v] : n.entries) {
      const std::string sub = Join(path, name);
      // A name with a null value joins with no settings, for example "networks: {front: }".
      if (v.isNull()) {
        s.networks[name] = std::nullopt;
        continue;
      }
      if (v.kind != Node::Mapping) return Fail(bad(sub, "a mapping"));
      keys(v, sub, {"aliases"});
      ServiceNetwork net;
      if (const Node* a = v.find("aliases")) {
        auto aliases = strings(*a, sub + ".aliases");
        if (!aliases) return Fail(aliases.error());
        net.aliases = std::move(*aliases);
      }
      s.networks[name] = std::move(net);
    }
    return {};
  }

  Status dependencies(const Node& n, const std::string& path, Service& s) {
    // In the list form each name gets the defaults: service_started and required.
    if (n.kind == Node::Sequence) {
      auto names = strings(n, path);
      if (!names) return Fail(names.error());
      for (auto& name : *names)
        s.depends_on[name] = Dependency{};
      return {};
    }
    if (n.kind != Node::Mapping) return Fail(bad(path, "a list or a mapping"));
    for (const auto& [name, v] : n.entries) {
      const std::string sub = Join(path, name);
      Dependency d;
      if (v.kind == Node::Mapping) {
        keys(v, sub, {"condition", "required"});
        if (const Node* c = v.find("condition")) {
          auto cond = scalar(*c, sub + ".condition");
          if (!cond) return Fail(cond.error());
          if (*cond != "service_started" && *cond != "service_healthy" &&
              *cond != "service_completed_successfully") {
            return Fail(bad(sub + ".condition",
                            "service_started, service_healthy or service_completed_successfully"));
          }
          d.condition = *cond;
        }
        if (const Node* r = v.find("required")) {
          auto b = boolean(*r, sub + ".required");
          if (!b) return Fail(b.error());
          d.required = *b;
        }
      } else if (!v.isNull()) {
        return Fail(bad(sub, "a mapping"));
      }
      s.depends_on[name] = d;
    }
    return {};
  }

  Status health(const Node& n, const std::string& path, Service& s) {
    if (n.kind != Node::Mapping) return Fail(bad(path, "a mapping"));
    keys(n, path, {"test", "interval", "timeout", "retries", "start_period", "disable"});
    Health h;
    if (const Node* t = n.find("test")) {
      // "NONE" stays alone. Any other text is run through the shell, so "curl -f localhost"
      // becomes ["CMD-SHELL", "curl -f localhost"].
      if (t->kind == Node::Scalar) {
        h.test = t->value == "NONE" ? std::vector<std::string>{"NONE"}
                                    : std::vector<std::string>{"CMD-SHELL", t->value};
      } else {
        auto test = strings(*t, path + ".test");
        if (!test) return Fail(test.error());
        // An empty list, or one that does not start with one of the three words, is rejected.
        if (test->empty() ||
            ((*test)[0] != "CMD" && (*test)[0] != "CMD-SHELL" && (*test)[0] != "NONE")) {
          return Fail(bad(path + ".test", "a list that starts with CMD, CMD-SHELL or NONE"));
        }
        h.test = std::move(*test);
      }
    }
    auto optionalDuration = [&](std::string_view key, std::optional<std::string>& into) -> Status {
      if (const Node* v = n.find(key); v && !v->isNull()) {
        auto d = duration(*v, Join(path, key));
        if (!d) return Fail(d.error());
        into = *d;
      }
      return {};
    };
    if (auto st = optionalDuration("interval", h.interval); !st) return st;
    if (auto st = optionalDuration("timeout", h.timeout); !st) return st;
    if (auto st = optionalDuration("start_period", h.start_period); !st) return st;
    if (const Node* v = n.find("retries"); v && !v->isNull()) {
      auto r = integer(*v, path + ".retries");
      if (!r) return Fail(r.error());
      if (*r < 0) return Fail(bad(path + ".retries", "zero or more"));
      h.retries = static_cast<int>(*r);
    }
    // Unlike retries, disable has no null check, so a null disable fails as "must be a single
    // value".
    if (const Node* v = n.find("disable")) {
      auto b = boolean(*v, path + ".disable");
      if (!b) return Fail(b.error());
      h.disable = *b;
    }
    s.healthcheck = std::move(h);
    return {};
  }

  Status build(const Node& n, const std::string& path, Service& s) {
    Build b;
    // The default dockerfile applies to both the short and the long form. A long form without a
    // context gets ".", while the short form's path is the context.
    b.dockerfile = "Dockerfile";
    if (n.kind == Node::Scalar) {
      b.context = n.value;
      s.build = std::move(b);
      return {};
    }
    if (n.kind != Node::Mapping) return Fail(bad(path, "a path or a mapping"));
    keys(n, path, {"context", "dockerfile", "args", "target"});
    b.context = ".";
    if (const Node* v = n.find("context")) {
      auto c = scalar(*v, path + ".context");
      if (!c) return Fail(c.error());
      b.context = *c;
    }
    if (const Node* v = n.find("dockerfile")) {
      auto d = scalar(*v, path + ".dockerfile");
      if (!d) return Fail(d.error());
      b.dockerfile = *d;
    }
    if (const Node* v = n.find("target")) {
      auto t = scalar(*v, path + ".target");
      if (!t) return Fail(t.error());
      b.target = *t;
    }
    if (const Node* v = n.find("args")) {
      const Node args = ListToMap(*v);
      if (args.kind != Node::Mapping) return Fail(bad(path + ".args", "a mapping or a list"));
      for (const auto& [k, a] : args.entries) {
        // A name without a value takes the environment's, and is left out when that has none.
        if (a.isNull()) {
          // With no lookup, or no value for the name, the arg is left out of args altogether.
          if (auto env = options_.lookup ? options_.lookup(k) : std::nullopt) b.args[k] = *env;
          continue;
        }
        auto value = scalar(a, Join(path + ".args", k));
        if (!value) return Fail(value.error());
        b.args[k] = *value;
      }
    }
    s.build = std::move(b);
    return {};
  }

  // Only deploy.resources.limits is read. Every other key of deploy, resources or limits is noted
  // as unsupported. A null resources or limits block sets nothing.
  Status limits(const Node& n, const std::string& path, Service& s) {
    if (n.kind != Node::Mapping) return Fail(bad(path, "a mapping"));
    keys(n, path, {"resources"});
    const Node* res = n.find("resources");
    if (!res || res->isNull()) return {};
    const std::string rpath = path + ".resources";
    if (res->kind != Node::Mapping) return Fail(bad(rpath, "a mapping"));
    keys(*res, rpath, {"limits"});
    const Node* lim = res->find("limits");
    if (!lim || lim->isNull()) return {};
    const std::string lpath = rpath + ".limits";
    if (lim->kind != Node::Mapping) return Fail(bad(lpath, "a mapping"));
    keys(*lim, lpath, {"cpus", "memory", "pids"});
    if (const Node* v = lim->find("cpus")) {
      auto c = number(*v, lpath + ".cpus");
      if (!c) return Fail(c.error());
      s.limits.cpus = *c;
    }
    if (const Node* v = lim->find("memory")) {
      auto m = bytes(*v, lpath + ".memory");
      if (!m) return Fail(m.error());
      s.limits.memory = *m;
    }
    if (const Node* v = lim->find("pids")) {
      auto p = integer(*v, lpath + ".pids");
      if (!p) return Fail(p.error());
      s.limits.pids = *p;
    }
    return {};
  }

  Status extraHosts(const Node& n, const std::string& path, Service& s) {
    auto add = [&](const std::string& host, const std::string& ip) {
      s.extra_hosts[host].push_back(ip);
    };
    // The mapping form takes one address or a list of them per host, appending to that host's
    // list.
    if (n.kind == Node::Mapping) {
      for (const auto& [host, v] : n.entries) {
        if (v.kind == Node::Sequence) {
          auto ips = strings(v, Join(path, host));
          if (!ips) return Fail(ips.error());
          for (auto& ip : *ips)
            add(host, ip);
        } else {
          auto ip = scalar(v, Join(path, host));
          if (!ip) return Fail(ip.error());
          add(host, *ip);
        }
      }
      return {};
    }
    auto list = strings(n, path);
    if (!list) return Fail(list.error());
    for (const auto& entry : *list) {
      std::size_t at = entry.find('=');
      if (at == std::string::npos) at = entry.find(':');
      if (at == std::string::npos) return Fail(bad(path, "a list of HOST=ADDRESS"));
      add(entry.substr(0, at), entry.substr(at + 1));
    }
    return {};
  }

  Result<Service> service(const std::string& name, const Node& n) {
    const std::string path = "services." + name;
    Service s;
    s.name = name;
    if (n.kind != Node::Mapping) return Fail(bad(path, "a mapping"));
    keys(n, path,
         {"image",
          "build",
          "command",
          "entrypoint",
          "working_dir",
          "user",
          "environment",
          "env_file",
          "ports",
          "volumes",
          "networks",
          "depends_on",
          "healthcheck",
          "restart",
          "init",
          "stop_signal",
          "stop_grace_period",
          "deploy",
          "mem_limit",
          "cpus",
          "pids_limit",
          "container_name",
          "labels",
          "expose",
          "extra_hosts",
          "profiles"});
    for (const auto& [key, v] : n.entries) {
      const std::string sub = Join(path, key);
      // Branches that return directly or set no reader's status leave st untouched. This includes
      // env_file, which is read after the loop, and keys already noted by keys().
      Status st;
      auto text = [&](std::string& into) -> Status {
        auto value = scalar(v, sub);
        if (!value) return Fail(value.error());
        into = *value;
        return {};
      };
      // A null value leaves the field at its default. A null command or entrypoint is skipped by
      // its own branch and stays nullopt.
      if (v.isNull() && key != "command" && key != "entrypoint") continue;
      if (key == "image") {
        st = text(s.image);
      } else if (key == "build") {
        st = build(v, sub, s);
      } else if (key == "command" || key == "entrypoint") {
        // Stays nullopt, which leaves the image's own command or entrypoint unchanged.
        if (v.isNull()) continue;
        auto words = command(v, sub);
        if (!words) return Fail(words.error());
        (key == "command" ? s.command : s.entrypoint) = std::move(*words);
      } else if (key == "working_dir") {
        st = text(s.working_dir);
      } else if (key == "user") {
        st = text(s.user);
      } else if (key == "environment") {
        st = environment(v, sub, s);
      } else if (key == "ports") {
        st = ports(v, sub, s);
      } else if (key == "volumes") {
        st = volumes(v, sub, s);
      } else if (key == "networks") {
        st = networks(v, sub, s);
      } else if (key == "depends_on") {
        st = dependencies(v, sub, s);
      } else if (key == "healthcheck") {
        st = health(v, sub, s);
      } else if (key == "restart") {
        st = text(s.restart);
      } else if (key == "init") {
        auto b = boolean(v, sub);
        if (!b) return Fail(b.error());
        s.init = *b;
      } else if (key == "stop_signal") {
        st = text(s.stop_signal);
      } else if (key == "stop_grace_period") {
        auto d = duration(v, sub);
        if (!d) return Fail(d.error());
        s.stop_grace_period = *d;
      } else if (key == "deploy") {
        st = limits(v, sub, s);
      } else if (key == "mem_limit") {
        auto b = bytes(v, sub);
        if (!b) return Fail(b.error());
        s.mem_limit = *b;
      } else if (key == "cpus") {
        auto c = number(v, sub);
        if (!c) return Fail(c.error());
        s.cpus = *c;
      } else if (key == "pids_limit") {
        auto p = integer(v, sub);
        if (!p) return Fail(p.error());
        s.pids_limit = *p;
      } else if (key == "container_name") {
        st = text(s.container_name);
      } else if (key == "labels") {
        auto l = stringMap(v, sub);
        if (!l) return Fail(l.error());
        s.labels = std::move(*l);
      } else if (key == "expose") {
        auto e = strings(v, sub);
        if (!e) return Fail(e.error());
        s.expose = std::move(*e);
      } else if (key == "extra_hosts") {
        st = extraHosts(v, sub, s);
      } else if (key == "profiles") {
        auto p = strings(v, sub);
        if (!p) return Fail(p.error());
        s.profiles = std::move(*p);
      }
      if (!st) return Fail(st.error());
    }
    // env_file after environment, whatever the order in the file: the service's own values win.
    if (const Node* v = n.find("env_file"); v && !v->isNull()) {
      if (auto st = envFiles(*v, path + ".env_file", s); !st) return Fail(st.error());
    }
    if (!s.restart.empty()) {
      const std::string& r = s.restart;
      bool good = r == "no" || r == "always" || r == "unless-stopped" || r == "on-failure";
      // Skips the 11 characters of "on-failure:" and requires a count of at least 1:
      // "on-failure:3" passes and "on-failure:0" fails.
      if (r.starts_with("on-failure:")) {
        auto count = ParseInteger(std::string_view(r).substr(11));
        good = count && *count >= 1;
      }
      if (!good) {
        return Fail(bad(path + ".restart", "no, always, unless-stopped or on-failure[:N]"));
      }
    }
    return s;
  }

  // A top-level network or volume: its full name and the few settings a definition may have.
  template <typename Def>
  Result<Def> definition(const std::string& section, const std::string& key, const Node& n) {
    const std::string path = section + "." + key;
    Def d;
    // The project name and the key, so project "shop" with key "data" gives "shop_data". A null
    // definition keeps that name and the defaults.
    d.name = options_.name + "_" + key;
    if (n.isNull()) return d;
    if (n.kind != Node::Mapping) return Fail(bad(path, "a mapping"));
    keys(n, path, {"name", "driver", "external", "labels"});
    if (const Node* v = n.find("external")) {
      auto b = boolean(*v, path + ".external");
      if (!b) return Fail(b.error());
      d.external = *b;
      // An external object keeps its bare key as its name. An explicit name, read next, wins over
      // both forms.
      if (d.external) d.name = key;
    }
    if (const Node* v = n.find("name")) {
      auto s = scalar(*v, path + ".name");
      if (!s) return Fail(s.error());
      d.name = *s;
    }
    if (const Node* v = n.find("driver")) {
      auto s = scalar(*v, path + ".driver");
      if (!s) return Fail(s.error());
      d.driver = *s;
    }
    if (const Node* v = n.find("labels")) {
      auto l = stringMap(*v, path + ".labels");
      if (!l) return Fail(l.error());
      d.labels = std::move(*l);
    }
    return d;
  }

  bool active(const Service& s) const {
    // A service with no profiles always runs. Otherwise a single profile shared with the options
    // is enough.
    if (s.profiles.empty() || options_.allProfiles) return true;
    for (const auto& p : s.profiles) {
      if (std::find(options_.profiles.begin(), options_.profiles.end(), p) !=
          options_.profiles.end()) {
        return true;
      }
    }
    return false;
  }

 private:
  const LoadOptions& options_;
};

}  // namespace

Result<Project> Normalise(const Node& root, const LoadOptions& options) {
  Reader reader(options);
  Project p;
  p.name = options.name;
  p.workdir = options.workdir;
  if (root.kind != Node::Mapping) return Fail(Error("the compose file must be a mapping"));
  // The file's name key is accepted without a note, but the project name comes from the options.
  reader.keys(root, "", {"version", "name", "services", "networks", "volumes"});
  const Node* services = root.find("services");
  // A missing, null or empty services section ends the load.
  if (!services || services->isNull() ||
      (services->kind == Node::Mapping && services->entries.empty())) {
    return Fail(Error("no services defined"));
  }
  if (services->kind != Node::Mapping) return Fail(Reader::bad("services", "a mapping"));
  for (const auto& [name, node] : services->entries) {
    auto s = reader.service(name, node);
    if (!s) return Fail(s.error());
    // Filtering comes after reading, so an error in a service whose profiles are not selected
    // still fails the load.
    if (!reader.active(*s)) continue;
    // A service that names no network is put on "default".
    if (s->networks.empty()) s->networks["default"] = std::nullopt;
    p.services.emplace(name, std::move(*s));
  }
  // Networks are read before volumes, and each definition goes through the same template.
  for (const auto& [section, isNetwork] : {std::pair{"networks", true}, {"volumes", false}}) {
    const Node* defs = root.find(section);
    if (!defs || defs->isNull()) continue;
    if (defs->kind != Node::Mapping) return Fail(Reader::bad(section, "a mapping"));
    for (const auto& [key, node] : defs->entries) {
      if (isNetwork) {
        auto d = reader.definition<NetworkDef>(section, key, node);
        if (!d) return Fail(d.error());
        p.networks.emplace(key, std::move(*d));
      } else {
        auto d = reader.definition<VolumeDef>(section, key, node);
        if (!d) return Fail(d.error());
        p.volumes.emplace(key, std::move(*d));
      }
    }
  }
  // The default network exists when some service is on it, as the common tools have it.
  for (const auto& [name, s] : p.services) {
    // A "default" defined in the file is kept as written. Otherwise one is added with the
    // project's prefixed name, and only when a kept service uses it.
    if (s.networks.contains("default") && !p.networks.contains("default")) {
      p.networks.emplace("default", NetworkDef{.name = options.name + "_default"});
    }
  }
  p.unsupported = std::move(reader.unsupported);
  return p;
}

}  // namespace vesk::compose
