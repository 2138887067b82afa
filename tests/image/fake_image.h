// Images published on the fake registry: layers given as bytes, the config and manifest made
// here, optionally behind an index listing another platform first.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "image/fake_registry.h"

namespace vesk::testing {

// Hashes data with OpenSSL's SHA-256 and returns "sha256:" followed by two lower-case hex digits
// per digest byte. Callers that want only the hex strip the 7-character prefix with substr(7).
inline std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex = "sha256:";
  for (unsigned i = 0; i < len; ++i)
    hex += fmt::format("{:02x}", md[i]);
  return hex;
}

struct FakeImage {
  std::vector<std::string> layers;  // gzip-compressed tar archives, base first
  bool docker_types = false;        // v2 schema-2 media types instead of OCI
  bool index = false;               // behind an index with an arm64 entry first
};

/// Serves the image at /v2/<repo>/manifests/1.0; returns the layer digests.
inline std::vector<std::string> Publish(FakeRegistry& reg, const std::string& repo,
                                        const FakeImage& image) {
  // docker_types switches the layer, manifest and index media types together. The config
  // descriptor below keeps its OCI media type either way.
  const std::string layer_type = image.docker_types
                                     ? "application/vnd.docker.image.rootfs.diff.tar.gzip"
                                     : "application/vnd.oci.image.layer.v1.tar+gzip";
  const std::string manifest_type = image.docker_types
                                        ? "application/vnd.docker.distribution.manifest.v2+json"
                                        : "application/vnd.oci.image.manifest.v1+json";
  const std::string index_type = image.docker_types
                                     ? "application/vnd.docker.distribution.manifest.list.v2+json"
                                     : "application/vnd.oci.image.index.v1+json";
  const std::string base = "/v2/" + repo;
  std::vector<std::string> digests;
  std::string descs;
  // Each layer is hashed over its compressed bytes and served at /blobs/<digest>. Its descriptor
  // is appended to descs with a comma before every entry but the first, so two layers give
  // "{...},{...}". digests keeps layer order, so element 0 is the base layer.
  for (const auto& l : image.layers) {
    const std::string d = Sha256(l);
    digests.push_back(d);
    reg.Serve(base + "/blobs/" + d, {200, l, {}});
    descs += fmt::format("{}{{\"mediaType\":\"{}\",\"digest\":\"{}\",\"size\":{}}}",
                         descs.empty() ? "" : ",", layer_type, d, l.size());
  }
  // Every published image gets this same amd64/linux config, so images on one registry share its
  // digest and blob path.
  const std::string config = R"({"architecture":"amd64","os":"linux"})";
  reg.Serve(base + "/blobs/" + Sha256(config), {200, config, {}});
  const std::string manifest = fmt::format(
      R"({{"schemaVersion":2,"mediaType":"{}","config":{{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"{}","size":{}}},"layers":[{}]}})",
      manifest_type, Sha256(config), config.size(), descs);
  // The manifest is also served under its own digest, so a client that resolves the tag through an
  // index can then fetch it by digest.
  const std::string manifest_digest = Sha256(manifest);
  const FakeReply manifest_reply{200, manifest, {"Content-Type: " + manifest_type}};
  reg.Serve(base + "/manifests/" + manifest_digest, manifest_reply);
  // Without an index, the tag answers with the manifest itself and its media type as Content-Type.
  if (!image.index) {
    reg.Serve(base + "/manifests/1.0", manifest_reply);
    return digests;
  }
  // The arm64 entry comes first and names the digest of this small manifest, which Publish does
  // not serve. Only the amd64 entry names the manifest served above, so a client has to choose by
  // platform rather than take the first entry.
  const std::string other = R"({"schemaVersion":2,"layers":[]})";
  const std::string index = fmt::format(
      R"({{"schemaVersion":2,"mediaType":"{}","manifests":[{{"mediaType":"{}","digest":"{}","size":{},"platform":{{"architecture":"arm64","os":"linux"}}}},{{"mediaType":"{}","digest":"{}","size":{},"platform":{{"architecture":"amd64","os":"linux"}}}}]}})",
      index_type, manifest_type, Sha256(other), other.size(), manifest_type, manifest_digest,
      manifest.size());
  reg.Serve(base + "/manifests/1.0", {200, index, {"Content-Type: " + index_type}});
  return digests;
}

}  // namespace vesk::testing
