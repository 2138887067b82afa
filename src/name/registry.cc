/*
 * Keeps the name-to-container registry in one JSON file through a single JsonRegistry.
 * EncodeRegistry and DecodeRegistry convert the whole record. GetContainerIDByName reads it, while
 * RegisterName and UnregisterName change it inside update. A null list is kept apart from an empty
 * one: nullopt encodes as null and decodes back to nullopt.
 */
#include "name/registry.h"

#include "util/clock.h"
#include "util/gojson.h"
#include "util/json_registry.h"
#include "util/jsondecode.h"
#include "util/quote.h"

namespace vesk::name {
namespace {

NameRegistry Empty() {
  return NameRegistry{std::vector<NameEntry>{}};
}

JsonRegistry<NameRegistry>& Registry() {
  // Constructed on first use; C++ makes that initialisation happen once even with concurrent
  // callers.
  static JsonRegistry<NameRegistry> registry(kRegistryFile,
                                             {&EncodeRegistry, &DecodeRegistry, &Empty});
  return registry;
}

}  // namespace

std::string EncodeRegistry(const NameRegistry& r) {
  json::Writer w;
  w.BeginObject().Key("names");
  if (!r.Names) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : *r.Names) {
      w.BeginObject();
      w.Key("name").String(e.Name);
      w.Key("container_id").String(e.Container);
      w.Key("created").String(e.Created);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

Result<NameRegistry> DecodeRegistry(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return Fail(value.error());
  NameRegistry r;
  const json::Field names{"names", [&r](const json::Value& v) {
                            if (v.is_null()) {
                              r.Names.reset();
                              return true;
                            }
                            if (!v.is_array()) return false;
                            // Entries are decoded in place; r.Names is set only after every
                            // element decodes, so one bad element fails the whole field.
                            std::vector<NameEntry> out(v.size());
                            for (std::size_t i = 0; i < v.size(); ++i) {
                              NameEntry& e = out[i];
                              if (!json::DecodeObject(v[i], {json::Str("name", e.Name),
                                                             json::Str("container_id", e.Container),
                                                             json::Str("created", e.Created)})) {
                                return false;
                              }
                            }
                            r.Names = std::move(out);
                            return true;
                          }};
  if (auto d = json::DecodeObject(*value, {names}); !d) return Fail(d.error());
  return r;
}

Result<std::string> GetContainerIDByName(const std::string& name) {
  auto r = Registry().read();
  if (!r) return Fail(r.error());
  // A null list and an empty one both end in the not-found error.
  if (r->Names) {
    for (const auto& e : *r->Names) {
      if (e.Name == name) return e.Container;
    }
  }
  return Fail(Errorf("container named {} not found", Quote(name)));
}

Status RegisterName(const std::string& name, const std::string& containerID) {
  return Registry().update([&](NameRegistry& r) -> Status {
    // A null list becomes an empty one before the first entry is added.
    auto& names = r.Names ? *r.Names : r.Names.emplace();
    for (const auto& e : names) {
      // Names are unique, so the first match refuses the new claim.
      if (e.Name == name) return Fail(Errorf("name {} already exists", Quote(name)));
    }
    names.push_back({name, containerID, NowRFC3339()});
    return {};
  });
}

Status UnregisterName(const std::string& containerID) {
  return Registry().update([&](NameRegistry& r) -> Status {
    if (r.Names)
      std::erase_if(*r.Names, [&](const NameEntry& e) { return e.Container == containerID; });
    return {};
  });
}

}  // namespace vesk::name
