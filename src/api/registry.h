// The OCI distribution protocol for one repository: the "/v2/" probe, the authentication
// challenge (Basic, or Bearer with a token request), manifest and index resolution to the
// linux/amd64 image, and layer blobs streamed with their SHA-256 digest checked. For a push
// (upload.cc): a blob's existence asked with HEAD, its upload in one PUT or, above the chunk
// size, in PATCH chunks closed by a PUT, and the manifest put last; every digest the registry
// answers is checked against the one sent. A 401 in the
// middle of a pull renews the token once; a credential store's identity token is used as an
// OAuth2 refresh token.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/http.h"
#include "api/layer.h"
#include "api/reference.h"
#include "util/error.h"

namespace vesk::api {

struct Descriptor {
  std::string mediaType;
  std::string digest;
  std::int64_t size = -1;
};

class RegistryClient {
 public:
  RegistryClient(Reference ref, std::optional<std::string> ca,
                 std::optional<Credential> credential);

  /// Probes /v2/ and answers its challenge, so later requests carry what the registry asks for:
  /// Basic, or a Bearer token fetched with the stored password or, when the store holds one,
  /// traded for its identity token. Called again when a token runs out in the middle of a pull.
  Status Authenticate();
  /// The layers of the image, base first, after picking linux/amd64 from an index.
  Result<std::vector<Descriptor>> Layers();
  /// The image's configuration (JSON), once Layers has found it; its digest is checked.
  Result<std::string> Config();
  /// A layer's bytes; Finish checks the digest once the unpacker is done.
  Result<std::unique_ptr<LayerStream>> OpenLayer(const Descriptor& layer);

  /// Asks for push rights too at the next Authenticate.
  void ForPush() { actions_ = "pull,push"; }
  /// Whether the repository already holds the blob.
  Result<bool> BlobExists(const Descriptor& blob);
  /// Uploads a blob from memory (body) or from a file's first blob.size bytes (fd >= 0);
  /// chunk_bytes: larger blobs go in chunks of that size.
  Status UploadBlob(const Descriptor& blob, const std::string* body, int fd,
                    std::int64_t chunk_bytes);
  /// Puts the manifest under tag; answers its digest.
  Result<std::string> PutManifest(const std::string& tag, const std::string& media_type,
                                  const std::string& body);

 private:
  std::string Url(const std::string& path) const;
  HttpRequest Request(const std::string& url) const;
  Result<std::pair<std::string, std::string>> Manifest(const std::string& ref);
  /// GET with the current authorization; a 401 renews it once and asks again.
  Result<HttpResponse> GetAuthorized(const std::string& url,
                                     const std::vector<std::string>& headers);

  /// The request with the current authorization; a 401 renews it once and sends it again.
  Result<HttpResponse> Send(HttpRequest req);
  /// An upload's Location as a URL, with query added.
  std::string UploadUrl(const std::string& location, const std::string& query) const;

  Reference ref_;
  HttpClient http_;
  std::string actions_ = "pull";
  std::optional<Credential> credential_;
  std::optional<std::string> bearer_;
  std::optional<Descriptor> config_;
  bool basic_ = false;
};

/// GET /v2/ on the registry host within 5 seconds: any status below 500 means reachable.
Status ProbeRegistry(const std::string& host, std::optional<std::string> ca);

/// How a layer media type is compressed; an unknown type is an error.
Result<Compression> LayerCompression(const std::string& mediaType);

}  // namespace vesk::api
