/*
 * Builds the image configuration and the OCI manifest as JSON text, and the "sha256:" digest
 * string of any text. OciManifest records the configuration blob and each layer blob by media
 * type, digest and size, in the order given. Both documents are dumped the same way, so equal
 * inputs give equal bytes and equal digests.
 */
#include "api/ocidocs.h"

#include "api/configstore.h"
#include "util/jsondecode.h"
#include "util/sha256.h"

namespace vesk::api {

Result<std::string> ImageConfigFor(const std::optional<std::string>& kept,
                                   const std::vector<LayerBlob>& layers,
                                   const std::string& fallback_entrypoint) {
  json::Value doc = json::Value::object();
  if (kept) {
    auto parsed = json::Parse(*kept);
    if (!parsed || !parsed->is_object()) {
      return Fail(Error("the image's kept configuration is not a JSON object"));
    }
    doc = std::move(*parsed);
    // Keys that start with kOwnKeyPrefix are dropped. erase returns the next iterator, so the loop
    // advances by hand only when nothing was erased.
    for (auto it = doc.begin(); it != doc.end();) {
      it = it.key().starts_with(kOwnKeyPrefix) ? doc.erase(it) : std::next(it);
    }
  }
  if (!doc.contains("architecture")) doc["architecture"] = "amd64";
  if (!doc.contains("os")) doc["os"] = "linux";
  // The fallback entrypoint is used only when there is no kept configuration; a kept one keeps its
  // own config section as it came, even without an Entrypoint.
  if (!kept && !fallback_entrypoint.empty()) {
    doc["config"] = json::Value::object();
    doc["config"]["Entrypoint"] = json::Value::array({fallback_entrypoint});
  }
  json::Value ids = json::Value::array();
  for (const auto& l : layers)
    ids.push_back(l.digest);
  doc["rootfs"] = json::Value::object();
  doc["rootfs"]["type"] = "layers";
  doc["rootfs"]["diff_ids"] = std::move(ids);
  doc.erase("history");
  // An indent of -1 gives compact output, and invalid UTF-8 is replaced instead of throwing, so
  // odd strings from a kept document cannot make the dump fail.
  return doc.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

std::string OciManifest(const LayerBlob& config, const std::vector<LayerBlob>& layers) {
  json::Value doc = json::Value::object();
  doc["schemaVersion"] = 2;
  doc["mediaType"] = kOciManifestType;
  doc["config"] = {{"mediaType", kOciConfigType}, {"digest", config.digest}, {"size", config.size}};
  json::Value list = json::Value::array();
  for (const auto& l : layers) {
    list.push_back({{"mediaType", kOciLayerType}, {"digest", l.digest}, {"size", l.size}});
  }
  doc["layers"] = std::move(list);
  return doc.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

std::string DigestOf(std::string_view text) {
  return "sha256:" + Sha256Hex(text);
}

}  // namespace vesk::api
