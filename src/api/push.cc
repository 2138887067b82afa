/*
 * Pushes an exported image: each layer blob, then the configuration blob, then the manifest, so
 * the manifest goes up only once every blob it names is in place. Each blob is first looked up by
 * digest and size and skipped when the registry already has it; it still counts in blobs but not
 * in uploaded.
 */
#include "api/push.h"

#include "api/credentials.h"
#include "api/ocidocs.h"
#include "api/reference.h"
#include "api/registry.h"
#include "api/settings.h"

namespace vesk::api {

Result<PushResult> PushExported(const ExportedImage& image, const std::string& reference) {
  auto ref = ParseImportReference(reference);
  if (!ref) return Fail(ref.error());
  // ParseImportReference stores an "@sha256:" digest in tag, so this refuses a digest reference;
  // the manifest digest is read from PutManifest's answer instead.
  if (ref->tag.starts_with("sha256:")) {
    return Fail(Errorf("push {}: name a tag, not a digest: the digest is the registry's answer",
                       reference));
  }
  auto credential = LookupCredentialFor(ref->registry);
  if (!credential) return Fail(credential.error());
  RegistryClient client(*ref, RegistryCA(), std::move(*credential));
  client.ForPush();
  if (auto authed = client.Authenticate(); !authed) return Fail(authed.error());

  PushResult result;
  result.reference = ref->String();
  const std::int64_t chunk = PushChunkBytes();
  // Layers are sent from their open files with no body; the configuration goes from memory with fd
  // -1. Any failure ends the push at once, and the manifest is not sent.
  const auto send = [&](const LayerBlob& blob, const std::string* body, int fd) -> Status {
    Descriptor d;
    d.digest = blob.digest;
    d.size = blob.size;
    ++result.blobs;
    auto there = client.BlobExists(d);
    if (!there) return Fail(there.error());
    if (*there) return {};
    ++result.uploaded;
    return client.UploadBlob(d, body, fd, chunk);
  };
  for (std::size_t i = 0; i < image.layers.size(); ++i) {
    if (auto st = send(image.layers[i], nullptr, image.layer_files[i].get()); !st) {
      return Fail(st.error());
    }
  }
  if (auto st = send(image.config_blob, &image.config, -1); !st) return Fail(st.error());
  auto digest = client.PutManifest(ref->tag, kOciManifestType, image.manifest);
  if (!digest) return Fail(digest.error());
  result.digest = std::move(*digest);
  return result;
}

Result<PushResult> PushImage(std::string_view name, const std::string& reference) {
  // A bad reference is refused before the tree is read.
  if (auto ref = ParseImportReference(reference); !ref) return Fail(ref.error());
  auto image = ExportImage(name);
  if (!image) return Fail(image.error());
  return PushExported(*image, reference);
}

}  // namespace vesk::api
