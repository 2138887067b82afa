/*
 * Keeps the list of volumes in a JSON registry file, read and written through one lazily built
 * JsonRegistry store that uses the encode, decode and empty functions here. Lookups call read;
 * each change goes through update with a callback that edits the Registry and returns a Status.
 * Both the volume list and each volume's UsedBy are optional, so null and an empty list stay
 * distinct through a decode and encode cycle. Volumes are found by name or by path, and an empty
 * name or path takes no part in matching.
 */
#include "volume/registry.h"

#include <algorithm>

#include "util/clock.h"
#include "util/gojson.h"
#include "util/json_registry.h"
#include "util/jsondecode.h"

namespace vesk::volume {
namespace {

// Given to the store as its empty registry; it holds an empty list rather than null, so it encodes
// as "volumes": [].
Registry Empty() {
  return Registry{std::vector<Volume>{}};
}

// A function-local static, built on the first call.
JsonRegistry<Registry>& Store() {
  static JsonRegistry<Registry> store(kRegistryFile, {&EncodeRegistry, &DecodeRegistry, &Empty});
  return store;
}

// An empty name or path never matches, so a caller can search by one alone; with both empty
// nothing matches.
bool Matches(const Volume& v, const std::string& name, const std::string& path) {
  return (!name.empty() && v.Name == name) || (!path.empty() && v.Path == path);
}

// Returns a pointer into r's list, valid only while that list is not changed.
Volume* FirstMatch(Registry& r, const std::string& name, const std::string& path) {
  if (!r.Volumes) return nullptr;
  for (auto& v : *r.Volumes) {
    if (Matches(v, name, path)) return &v;
  }
  return nullptr;
}

// Go's %v of a list of strings: "[a b]".
std::string GoList(const std::vector<std::string>& ids) {
  // {"a", "b"} gives "[a b]", and an empty list gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ' ';
    out += ids[i];
  }
  return out + "]";
}

}  // namespace

std::string EncodeRegistry(const Registry& r) {
  json::Writer w;
  w.BeginObject().Key("volumes");
  // A null list is written as null and an empty list as [], and the same holds for used_by below.
  if (!r.Volumes) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& v : *r.Volumes) {
      w.BeginObject();
      w.Key("name").String(v.Name);
      w.Key("path").String(v.Path);
      w.Key("created").String(v.Created);
      w.Key("used_by");
      if (v.UsedBy) {
        w.Strings(*v.UsedBy);
      } else {
        w.Null();
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

Result<Registry> DecodeRegistry(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return Fail(value.error());
  Registry r;
  const json::Field volumes{
      "volumes", [&r](const json::Value& v) {
        if (v.is_null()) {
          r.Volumes.reset();
          return true;
        }
        if (!v.is_array()) return false;
        // Sized up front so each element is decoded in place; r.Volumes is set only after every
        // element has decoded.
        std::vector<Volume> out(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
          Volume& vol = out[i];
          std::vector<std::string> used;
          // Stays true unless used_by decodes as a list, and in that case UsedBy stays unset
          // rather than empty.
          bool used_null = true;
          const json::Field used_by{"used_by", [&](const json::Value& u) {
                                      if (u.is_null()) return true;
                                      used_null = false;
                                      return json::StrList("used_by", used).store(u);
                                    }};
          if (!json::DecodeObject(v[i], {json::Str("name", vol.Name), json::Str("path", vol.Path),
                                         json::Str("created", vol.Created), used_by})) {
            return false;
          }
          if (!used_null) vol.UsedBy = std::move(used);
        }
        r.Volumes = std::move(out);
        return true;
      }};
  if (auto d = json::DecodeObject(*value, {volumes}); !d) return Fail(d.error());
  return r;
}

Result<Registry> LoadRegistry() {
  return Store().read();
}

Result<std::vector<Volume>> ListVolumes() {
  auto r = LoadRegistry();
  if (!r) return Fail(r.error());
  // A null list is reported as an empty one.
  return r->Volumes.value_or(std::vector<Volume>{});
}

Result<std::optional<Volume>> FindVolume(const std::string& name, const std::string& path) {
  auto r = LoadRegistry();
  if (!r) return Fail(r.error());
  if (const Volume* v = FirstMatch(*r, name, path)) return std::optional<Volume>(*v);
  return std::optional<Volume>();
}

Status RegisterVolume(const std::string& name, const std::string& path) {
  return Store().update([&](Registry& r) -> Status {
    // A null list is created here so the new volume has somewhere to go.
    auto& volumes = r.Volumes ? *r.Volumes : r.Volumes.emplace();
    for (const auto& v : volumes) {
      if (!name.empty() && v.Name == name) {
        return Fail(Errorf("volume with name '{}' already exists", name));
      }
      // The path is compared even when empty, while the name is checked only when given.
      if (v.Path == path) return Fail(Errorf("volume with path '{}' already exists", path));
    }
    // UsedBy starts as an empty list, not null, so it is written as "used_by": [].
    volumes.push_back({name, path, NowRFC3339(), std::vector<std::string>{}});
    return {};
  });
}

Status UnregisterVolume(const std::string& name, const std::string& path) {
  return Store().update([&](Registry& r) -> Status {
    std::vector<Volume> kept;
    bool matched = false;
    // Loops over a copy, so moving elements out leaves r unchanged until it is reassigned below.
    // Every matching volume is removed, not just the first, and a match by name and another by
    // path can remove two volumes.
    for (auto& v : r.Volumes.value_or(std::vector<Volume>{})) {
      if (!Matches(v, name, path)) {
        kept.push_back(std::move(v));
        continue;
      }
      // A volume whose UsedBy is null or empty counts as unused.
      if (v.UsedBy && !v.UsedBy->empty()) {
        return Fail(Errorf("volume is still in use by containers: {}", GoList(*v.UsedBy)));
      }
      matched = true;
    }
    if (!matched) {
      if (!name.empty()) return Fail(Errorf("volume with name '{}' not found", name));
      return Fail(Errorf("volume with path '{}' not found", path));
    }
    // A registry emptied here is written as null, as readers of the file have always seen it.
    if (kept.empty()) {
      r.Volumes.reset();
    } else {
      r.Volumes = std::move(kept);
    }
    return {};
  });
}

Status MarkVolumeUsed(const std::string& name, const std::string& path,
                      const std::string& containerID) {
  return Store().update([&](Registry& r) -> Status {
    Volume* v = FirstMatch(r, name, path);
    // An unknown volume is not an error.
    if (v == nullptr) return {};
    auto& used = v->UsedBy ? *v->UsedBy : v->UsedBy.emplace();
    // A container is added only once, so marking it twice changes nothing.
    if (std::find(used.begin(), used.end(), containerID) == used.end()) {
      used.push_back(containerID);
    }
    return {};
  });
}

Status MarkVolumeUnused(const std::string& name, const std::string& path,
                        const std::string& containerID) {
  return Store().update([&](Registry& r) -> Status {
    Volume* v = FirstMatch(r, name, path);
    if (v == nullptr) return {};
    std::vector<std::string> kept;
    for (auto& id : v->UsedBy.value_or(std::vector<std::string>{})) {
      if (id != containerID) kept.push_back(std::move(id));
    }
    // A list left empty becomes null, and that includes an empty [] whose id was not present.
    if (kept.empty()) {
      v->UsedBy.reset();
    } else {
      v->UsedBy = std::move(kept);
    }
    return {};
  });
}

}  // namespace vesk::volume
