/*
 * Validates a loaded project and computes the order its services start in. Check looks at each
 * service in turn and returns the first problem it finds. StartOrder runs a depth-first walk from
 * the requested services, or from every service when none are given. The walk's recursive lambda
 * shares three pieces of state: a done set, the current path and the growing order.
 */
#include "compose/order.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "util/quote.h"

namespace vesk::compose {

// Check stops at the first failure. `names` records each container name in use. A service without
// container_name gets "<project>-<service>-1", so project "shop" gives service "web" the name
// "shop-web-1", and another service that sets container_name "shop-web-1" collides with it.
Status Check(const Project& p) {
  std::map<std::string, std::string> names;  // container name -> service
  for (const auto& [name, s] : p.services) {
    for (const auto& [dep, d] : s.depends_on) {
      // A dependency marked not required may name a missing service. StartOrder skips such a
      // dependency as well.
      if (!p.services.contains(dep) && d.required) {
        return Fail(Errorf("service {} depends on undefined service {}", Quote(name), Quote(dep)));
      }
    }
    for (const auto& [net, n] : s.networks) {
      if (!p.networks.contains(net)) {
        return Fail(Errorf("service {} refers to undefined network {}", Quote(name), Quote(net)));
      }
    }
    for (const auto& m : s.volumes) {
      // Only named volumes with a source are looked up. Bind mounts, tmpfs mounts and anonymous
      // volumes (empty source) pass.
      if (m.type == "volume" && !m.source.empty() && !p.volumes.contains(m.source)) {
        return Fail(
            Errorf("service {} refers to undefined volume {}", Quote(name), Quote(m.source)));
      }
    }
    if (s.image.empty() && !s.build) {
      return Fail(Errorf("service {} has neither an image nor a build context", Quote(name)));
    }
    const std::string container =
        s.container_name.empty() ? fmt::format("{}-{}-1", p.name, name) : s.container_name;
    // emplace keeps the first entry, so it->second is the service that claimed the name earlier.
    if (auto [it, fresh] = names.emplace(container, name); !fresh) {
      return Fail(Errorf("services {} and {} both use the container name {}", Quote(it->second),
                         Quote(name), Quote(container)));
    }
  }
  return {};
}

Result<std::vector<std::string>> StartOrder(const Project& p,
                                            const std::vector<std::string>& wanted) {
  std::vector<std::string> roots = wanted;
  if (roots.empty()) {
    for (const auto& [name, s] : p.services)
      roots.push_back(name);
  }
  std::vector<std::string> order;
  std::set<std::string> done;
  std::vector<std::string> stack;  // the path being visited, for a cycle's message
  std::function<Status(const std::string&)> visit = [&](const std::string& name) -> Status {
    // A service shared by several dependents is visited once, so it appears once in the order.
    if (done.contains(name)) return {};
    // A name already on the path closes a cycle. The message runs from its first occurrence to the
    // end of the path, then the name again: stack [a, b] and a visit to a give "a -> b -> a".
    if (auto at = std::find(stack.begin(), stack.end(), name); at != stack.end()) {
      std::string cycle;
      for (auto it = at; it != stack.end(); ++it)
        cycle += *it + " -> ";
      return Fail(Errorf("dependency cycle detected: {}{}", cycle, name));
    }
    auto it = p.services.find(name);
    // Dependencies are filtered before recursing, so only a wanted name that is not defined
    // reaches this line.
    if (it == p.services.end()) return Fail(Errorf("no such service: {}", name));
    stack.push_back(name);
    for (const auto& [dep, d] : it->second.depends_on) {
      if (!p.services.contains(dep)) continue;  // optional and absent
      if (auto st = visit(dep); !st) return st;
    }
    stack.pop_back();
    // Post-order: a service is appended only after all its dependencies. If web depends on db,
    // visit(web) appends db first, then web.
    done.insert(name);
    order.push_back(name);
    return {};
  };
  for (const auto& r : roots) {
    if (auto st = visit(r); !st) return Fail(st.error());
  }
  return order;
}

}  // namespace vesk::compose
