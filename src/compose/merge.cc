/*
 * Lays one parsed compose tree over another. Merge handles the top level and sends each service
 * found in both trees through MergeMaps with the service flag set, which picks a rule from the
 * key's name. Every other value goes through MergeNodes: mappings merge key by key, two sequences
 * are joined, and anything else is taken from the later tree. Nested mappings are merged with the
 * flag cleared, so the per-key rules apply only to a service's direct keys.
 */
#include "compose/merge.h"

#include <string>
#include <string_view>

namespace vesk::compose {
namespace {

// Structural equality over kind, scalar text, list items and mapping entries in order. Line and
// column are not compared, so the same entry written in two files counts as equal.
bool Same(const Node& a, const Node& b) {
  if (a.kind != b.kind || a.value != b.value) return false;
  if (a.items.size() != b.items.size() || a.entries.size() != b.entries.size()) return false;
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    if (!Same(a.items[i], b.items[i])) return false;
  }
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    if (a.entries[i].first != b.entries[i].first) return false;
    if (!Same(a.entries[i].second, b.entries[i].second)) return false;
  }
  return true;
}

// A list of names (depends_on, networks) as a mapping of name to null.
Node NamesToMap(const Node& node) {
  // Anything but a sequence is returned unchanged. Each name becomes a key whose value carries
  // only the item's position, so [db, cache] gives {db: , cache: }.
  if (node.kind != Node::Sequence) return node;
  Node out{.kind = Node::Mapping, .line = node.line, .column = node.column};
  for (const auto& item : node.items) {
    out.entries.emplace_back(item.value, Node{.line = item.line, .column = item.column});
  }
  return out;
}

// Where a volume entry is mounted: the second part of a short form, or the long form's target.
std::string MountPoint(const Node& v) {
  // A long form without a target yields an empty string, so two such entries match each other.
  if (v.kind == Node::Mapping) {
    const Node* t = v.find("target");
    return t ? t->value : std::string();
  }
  const std::string_view s = v.value;
  // "./db:/var/lib/db:ro" gives "/var/lib/db". "/data" has no colon and is its own mount point.
  const std::size_t first = s.find(':');
  if (first == std::string_view::npos) return std::string(s);
  const std::string_view rest = s.substr(first + 1);
  return std::string(rest.substr(0, rest.find(':')));
}

// Chooses how an incoming sequence item finds the base item it replaces: ByMountPoint compares
// mount points and Join compares with Same.
enum class ListRule { Join, Replace, ByMountPoint };

Node MergeNodes(Node base, const Node& over, ListRule rule);

// Keys new to base are appended in the later tree's order. When service is true, a key present in
// both trees is merged by a rule chosen from its name.
Node MergeMaps(Node base, const Node& over, bool service) {
  for (const auto& [key, value] : over.entries) {
    Node* mine = base.find(key);
    if (!mine) {
      base.entries.emplace_back(key, value);
      continue;
    }
    // Both sides are read as maps first, so a list ["A=1"] and a mapping {A: 2} merge to {A: 2}.
    if (service && (key == "environment" || key == "labels")) {
      *mine = MergeNodes(ListToMap(*mine), ListToMap(value), ListRule::Join);
    } else if (service && (key == "depends_on" || key == "networks")) {
      *mine = MergeNodes(NamesToMap(*mine), NamesToMap(value), ListRule::Join);
    } else if (service && key == "build") {
      // A short build, which is just a path, becomes {context: path} so it can merge with a long
      // one. Args on both sides are turned into maps the same way environment is.
      Node a = mine->kind == Node::Scalar ? Node{.kind = Node::Mapping} : *mine;
      if (mine->kind == Node::Scalar) a.entries.emplace_back("context", *mine);
      Node b = value.kind == Node::Scalar ? Node{.kind = Node::Mapping} : value;
      if (value.kind == Node::Scalar) b.entries.emplace_back("context", value);
      if (Node* args = a.find("args")) *args = ListToMap(*args);
      Node bb = b;
      if (Node* args = bb.find("args")) *args = ListToMap(*args);
      *mine = MergeMaps(std::move(a), bb, false);
    } else if (service && (key == "command" || key == "entrypoint")) {
      *mine = value;
    } else if (service && key == "healthcheck") {
      // Each health check key from the later file replaces the old value whole, so a new test list
      // is never joined with the old one.
      Node merged = *mine;
      for (const auto& [hk, hv] : value.entries) {
        if (Node* old = merged.find(hk)) {
          *old = hv;
        } else {
          merged.entries.emplace_back(hk, hv);
        }
      }
      *mine = std::move(merged);
    } else {
      *mine = MergeNodes(std::move(*mine), value,
                         service && key == "volumes" ? ListRule::ByMountPoint : ListRule::Join);
    }
  }
  return base;
}

// Two mappings merge as plain maps, without the service rules. Two sequences merge item by item
// unless the rule is Replace. In any other pair, including a mismatch of kinds, the later node
// wins.
Node MergeNodes(Node base, const Node& over, ListRule rule) {
  if (base.kind == Node::Mapping && over.kind == Node::Mapping) {
    return MergeMaps(std::move(base), over, false);
  }
  if (base.kind == Node::Sequence && over.kind == Node::Sequence && rule != ListRule::Replace) {
    for (const auto& item : over.items) {
      bool replaced = false;
      for (auto& old : base.items) {
        // An incoming item overwrites the first base item that matches it, and is appended
        // otherwise: [a, b] joined with [b, c] gives [a, b, c]. An item appended here can itself
        // be matched by a later incoming item.
        if (rule == ListRule::ByMountPoint ? MountPoint(old) == MountPoint(item)
                                           : Same(old, item)) {
          old = item;
          replaced = true;
          break;
        }
      }
      if (!replaced) base.items.push_back(item);
    }
    return base;
  }
  return over;
}

}  // namespace

// Each item is split at its first separator, so "A=b=c" gives key A with value "b=c". An item with
// no separator gets the null value. A repeated key keeps its first position and takes the last
// value: [A=1, B, A=2] gives {A: 2, B: }.
Node ListToMap(const Node& node, char separator) {
  if (node.kind != Node::Sequence) return node;
  Node out{.kind = Node::Mapping, .line = node.line, .column = node.column};
  for (const auto& item : node.items) {
    const std::size_t at = item.value.find(separator);
    Node value{.line = item.line, .column = item.column};
    std::string key = item.value;
    if (at != std::string::npos) {
      key = item.value.substr(0, at);
      value.kind = Node::Scalar;
      value.value = item.value.substr(at + 1);
    }
    if (Node* old = out.find(key)) {
      *old = std::move(value);
    } else {
      out.entries.emplace_back(std::move(key), std::move(value));
    }
  }
  return out;
}

// A base that is not a mapping yields the later tree whole. A later tree that is not a mapping
// leaves base as it is.
Node Merge(Node base, const Node& over) {
  if (base.kind != Node::Mapping) return over;
  if (over.kind != Node::Mapping) return base;
  for (const auto& [key, value] : over.entries) {
    Node* mine = base.find(key);
    if (!mine) {
      base.entries.emplace_back(key, value);
    } else if (key == "services" && mine->kind == Node::Mapping && value.kind == Node::Mapping) {
      for (const auto& [name, service] : value.entries) {
        Node* old = mine->find(name);
        if (!old) {
          mine->entries.emplace_back(name, service);
        } else if (old->kind == Node::Mapping && service.kind == Node::Mapping) {
          *old = MergeMaps(std::move(*old), service, true);
        } else {
          *old = service;
        }
      }
    } else {
      *mine = MergeNodes(std::move(*mine), value, ListRule::Join);
    }
  }
  return base;
}

}  // namespace vesk::compose
