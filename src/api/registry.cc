/*
 * Speaks the registry's HTTP API for the one repository held in ref_. Authenticate probes "/v2/"
 * and records either Basic use or a bearer token, and Request attaches whichever is held to every
 * later request. Layers fetches the tag's manifest, follows an index to its first linux/amd64
 * entry, stores the config descriptor in config_ and returns the layer descriptors, so Config
 * needs Layers to have run first. Manifests fetched by digest and the config are hashed whole
 * before use, while layers go out as BlobStream, which hashes as the unpacker reads and checks
 * digest and size in Finish. GetAuthorized and OpenLayer answer a 401 by authenticating once more.
 */
#include "api/registry.h"

#include <curl/curl.h>

#include <map>

#include "api/challenge.h"
#include "util/jsondecode.h"
#include "util/quote.h"
#include "util/sha256.h"

namespace vesk::api {
namespace {

// Caps the whole probe request, so an unreachable host fails after five seconds.
constexpr std::chrono::seconds kProbeLimit{5};
constexpr std::size_t kBlobBuffer = 256 * 1024;

// The four manifest kinds accepted; the first two are indexes that Layers resolves to one of the
// last two.
constexpr const char* kOciIndex = "application/vnd.oci.image.index.v1+json";
constexpr const char* kDockerList = "application/vnd.docker.distribution.manifest.list.v2+json";
constexpr const char* kOciManifest = "application/vnd.oci.image.manifest.v1+json";
constexpr const char* kDockerManifest = "application/vnd.docker.distribution.manifest.v2+json";

// Percent-encodes s for a query string or form, e.g. a scope's ":" becomes "%3A"; an empty string
// comes back when curl returns nothing.
std::string Escape(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  std::string out = e != nullptr ? e : "";
  curl_free(e);
  return out;
}

// Only "sha256:" followed by exactly 64 lowercase hex digits passes, 71 characters in all;
// uppercase hex or another algorithm is refused, so a digest can go into a URL path and be
// compared as a string with Sha256Of.
bool ValidDigest(std::string_view d) {
  if (!d.starts_with("sha256:") || d.size() != 7 + 64) return false;
  return d.substr(7).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string Sha256Of(std::string_view data) {
  return "sha256:" + Sha256Hex(data);
}

// The media type is the Content-Type without parameters ("application/json; charset=utf-8" gives
// "application/json"); only when that is empty or one of the two generic types is the body's own
// "mediaType" string used instead.
std::string MediaType(const HttpResponse& r, const json::Value& body) {
  std::string ct = r.Header("content-type");
  ct = ct.substr(0, ct.find(';'));
  if (!body.is_object()) return ct;
  // A walk over the members rather than find(): at -O3 GCC cannot see that the iterator find
  // returns into an object is never null and reports a null dereference.
  for (const auto& [key, value] : body.items()) {
    if (key != "mediaType") continue;
    if (value.is_string() && (ct.empty() || ct == "application/json" || ct == "text/plain")) {
      return value.get<std::string>();
    }
    // Only the first "mediaType" member counts; a non-string value or a specific Content-Type ends
    // the search.
    break;
  }
  return ct;
}

// "GET url: CODE: message" from the registry's error body, else the status.
Error StatusError(const std::string& url, const HttpResponse& r) {
  // Example: a body {"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown"}]} gives
  // "GET <url>: MANIFEST_UNKNOWN: manifest unknown"; a body that is not JSON, has no errors, or
  // whose first error has no string code falls back to the status reason.
  if (auto body = json::Parse(r.body); body && body->is_object()) {
    if (auto errs = body->find("errors");
        errs != body->end() && errs->is_array() && !errs->empty()) {
      const auto& first = (*errs)[0];
      std::string code, message;
      if (first.contains("code") && first["code"].is_string()) code = first["code"];
      if (first.contains("message") && first["message"].is_string()) message = first["message"];
      if (!code.empty()) return Errorf("GET {}: {}: {}", url, code, message);
    }
  }
  return Errorf("GET {}: unexpected status {}", url, r.reason);
}

// A layer body as it arrives, with a running SHA-256 and byte count; the digest is judged only in
// Finish, so bytes Read hands out are unchecked until then.
class BlobStream final : public LayerStream {
 public:
  BlobStream(std::unique_ptr<HttpStream> body, Descriptor d, Compression c)
      : body_(std::move(body)), desc_(std::move(d)), compression_(c) {}
  BlobStream(const BlobStream&) = delete;
  BlobStream& operator=(const BlobStream&) = delete;

  Result<std::size_t> Read(std::span<char> buf) override {
    auto n = body_->Read(buf);
    if (!n) return Fail(n.error());
    sum_.Update(std::string_view(buf.data(), *n));
    received_ += static_cast<std::int64_t>(*n);
    return n;
  }

  Status Finish() override {
    // Drains whatever the caller left unread, since the digest covers the whole blob; a Read of 0
    // bytes marks the end.
    std::vector<char> rest(kBlobBuffer);
    for (;;) {
      auto n = Read(rest);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
    }
    const std::string got = "sha256:" + sum_.HexDigest();
    if (got != desc_.digest) {
      return Fail(Errorf("blob {}: digest mismatch (got {})", desc_.digest, got));
    }
    // A size of -1 means the manifest gave none, and then only the digest is checked.
    if (desc_.size >= 0 && received_ != desc_.size) {
      return Fail(Errorf("blob {}: size {} differs from the manifest's {}", desc_.digest, received_,
                         desc_.size));
    }
    return {};
  }

  Compression compression() const override { return compression_; }

 private:
  std::unique_ptr<HttpStream> body_;
  Descriptor desc_;
  Compression compression_;
  Sha256 sum_;
  std::int64_t received_ = 0;
};

// Copies mediaType, digest and size when present with the right JSON type and keeps the defaults
// otherwise (size -1); a missing or malformed digest fails, so every descriptor handed on carries
// a digest fit for a URL.
Result<Descriptor> DescriptorOf(const json::Value& v) {
  Descriptor d;
  if (!v.is_object()) return Fail(Error("invalid manifest: descriptor is not an object"));
  if (v.contains("mediaType") && v["mediaType"].is_string()) d.mediaType = v["mediaType"];
  if (v.contains("digest") && v["digest"].is_string()) d.digest = v["digest"];
  if (v.contains("size") && v["size"].is_number_integer()) d.size = v["size"];
  if (!ValidDigest(d.digest)) {
    return Fail(Errorf("unsupported digest {} in manifest", Quote(d.digest)));
  }
  return d;
}

}  // namespace

Result<Compression> LayerCompression(const std::string& mediaType) {
  // The transparent comparator lets find take the string as is; types not listed, including any
  // other compression suffix, are refused rather than guessed.
  static const std::map<std::string, Compression, std::less<>> kTypes = {
      {"application/vnd.oci.image.layer.v1.tar", Compression::kNone},
      {"application/vnd.oci.image.layer.v1.tar+gzip", Compression::kGzip},
      {"application/vnd.oci.image.layer.v1.tar+zstd", Compression::kZstd},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar", Compression::kNone},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar+gzip", Compression::kGzip},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar+zstd", Compression::kZstd},
      {"application/vnd.docker.image.rootfs.diff.tar", Compression::kNone},
      {"application/vnd.docker.image.rootfs.diff.tar.gzip", Compression::kGzip},
      {"application/vnd.docker.image.rootfs.foreign.diff.tar.gzip", Compression::kGzip},
  };
  const auto it = kTypes.find(mediaType);
  if (it == kTypes.end()) return Fail(Errorf("unsupported layer media type {}", mediaType));
  return it->second;
}

Status ProbeRegistry(const std::string& host, std::optional<std::string> ca) {
  HttpClient http(std::move(ca));
  HttpRequest req;
  req.url = "https://" + host + "/v2/";
  req.total_limit = kProbeLimit;
  auto resp = http.Get(req);
  if (!resp) return Fail(resp.error());
  // Any status below 500, including 401 or 404, shows that something answers at /v2/.
  if (resp->status >= 500) return Fail(Errorf("registry returned {}", resp->reason));
  return {};
}

RegistryClient::RegistryClient(Reference ref, std::optional<std::string> ca,
                               std::optional<Credential> credential)
    : ref_(std::move(ref)), http_(std::move(ca)), credential_(std::move(credential)) {}

std::string RegistryClient::Url(const std::string& path) const {
  return "https://" + ref_.registry + "/v2/" + ref_.repository + path;
}

HttpRequest RegistryClient::Request(const std::string& url) const {
  HttpRequest req;
  req.url = url;
  // A bearer token takes precedence; Basic credentials go out only after a Basic challenge and
  // only when a credential exists, otherwise the request is anonymous.
  if (bearer_) {
    req.headers.push_back("Authorization: Bearer " + *bearer_);
  } else if (basic_ && credential_) {
    req.basic = credential_;
  }
  return req;
}

Status RegistryClient::Authenticate() {
  HttpRequest probe;
  probe.url = "https://" + ref_.registry + "/v2/";
  auto resp = http_.Get(probe);
  if (!resp) return Fail(resp.error());
  // Anything but 401 means no authentication is asked for, and whatever state is already held
  // stays as it is.
  if (resp->status != 401) return {};
  const Challenge c = ParseChallenge(resp->Header("www-authenticate"));
  if (c.scheme == "basic") {
    basic_ = true;
    return {};
  }
  if (c.scheme != "bearer") {
    return Fail(Errorf("GET {}: unsupported authentication scheme {}", probe.url, Quote(c.scheme)));
  }
  const auto realm = c.params.find("realm");
  if (realm == c.params.end() || realm->second.empty()) {
    return Fail(Errorf("GET {}: bearer challenge without realm", probe.url));
  }
  std::string url = realm->second;
  // The realm may carry its own query, so parameters follow "?" or "&": realm "<realm>?a=1" with
  // service "s" becomes "<realm>?a=1&service=s&scope=...".
  url += url.find('?') == std::string::npos ? '?' : '&';
  if (auto service = c.params.find("service"); service != c.params.end()) {
    url += "service=" + Escape(service->second) + "&";
  }
  // actions_ is "pull" unless ForPush ran, giving e.g. "repository:library/x:pull,push".
  const std::string scope = "repository:" + ref_.repository + ":" + actions_;
  HttpRequest token_req;
  if (credential_ && !credential_->identity_token.empty()) {
    // A refresh token is traded at the realm in the OAuth2 form; it never goes into a URL.
    token_req.url = realm->second;
    std::string form = "grant_type=refresh_token&client_id=vesk&scope=" + Escape(scope);
    if (auto service = c.params.find("service"); service != c.params.end()) {
      form += "&service=" + Escape(service->second);
    }
    form += "&refresh_token=" + Escape(credential_->identity_token);
    token_req.form = std::move(form);
  } else {
    token_req.url = url + "scope=" + Escape(scope);
    // Without an identity token the stored username and password go as Basic on the token request;
    // with no credential the token is asked for anonymously.
    token_req.basic = credential_;
  }
  auto token = http_.Get(token_req);
  if (!token) return Fail(token.error());
  const std::string shown = realm->second;
  if (token->status != 200) return Fail(Errorf("token {}: status {}", shown, token->reason));
  auto body = json::Parse(token->body);
  if (!body || !body->is_object()) return Fail(Errorf("token {}: invalid reply", shown));
  // "token" is tried before "access_token"; the first non-empty string becomes the bearer for
  // every later Request.
  for (const char* key : {"token", "access_token"}) {
    if (auto it = body->find(key); it != body->end() && it->is_string() && !it->empty()) {
      bearer_ = it->get<std::string>();
      return {};
    }
  }
  return Fail(Errorf("token {}: reply holds no token", shown));
}

Result<HttpResponse> RegistryClient::GetAuthorized(const std::string& url,
                                                   const std::vector<std::string>& headers) {
  for (int attempt = 0;; ++attempt) {
    HttpRequest req = Request(url);
    req.headers.insert(req.headers.end(), headers.begin(), headers.end());
    auto resp = http_.Get(req);
    // Transport errors, non-401 replies and any reply to the second attempt are returned
    // unchanged, so a second 401 reaches the caller as a status.
    if (!resp || resp->status != 401 || attempt > 0) return resp;
    // A token that ran out during a long pull: one new token, one more try.
    if (auto renewed = Authenticate(); !renewed) return Fail(renewed.error());
  }
}

Result<std::pair<std::string, std::string>> RegistryClient::Manifest(const std::string& ref) {
  const std::string url = Url("/manifests/" + ref);
  // Both index and both manifest types are accepted, so the registry may answer at either level.
  auto resp = GetAuthorized(url, {fmt::format("Accept: {}, {}, {}, {}", kOciIndex, kDockerList,
                                              kOciManifest, kDockerManifest)});
  HttpRequest req;
  req.url = url;
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(StatusError(req.url, *resp));
  // Fetched by digest: the bytes must be the ones the digest names.
  if (ref.starts_with("sha256:") && Sha256Of(resp->body) != ref) {
    return Fail(Errorf("manifest {}: digest mismatch", ref));
  }
  auto body = json::Parse(resp->body);
  if (!body) return Fail(Errorf("GET {}: invalid manifest", req.url));
  // The media type goes back with the unparsed bytes, so callers see exactly the text that was
  // checked.
  return std::pair{MediaType(*resp, *body), resp->body};
}

Result<std::vector<Descriptor>> RegistryClient::Layers() {
  auto top = Manifest(ref_.tag);
  if (!top) return Fail(top.error());
  auto [type, text] = *top;
  // Index entries without a platform object are skipped and the first linux/amd64 one wins; no
  // other platform field is looked at.
  if (type == kOciIndex || type == kDockerList) {
    const json::Value index = *json::Parse(text);
    std::optional<std::string> chosen;
    if (index.contains("manifests") && index["manifests"].is_array()) {
      for (const auto& m : index["manifests"]) {
        if (!m.is_object() || !m.contains("platform") || !m["platform"].is_object()) continue;
        const auto& p = m["platform"];
        const bool linux = p.contains("os") && p["os"] == "linux";
        const bool amd64 = p.contains("architecture") && p["architecture"] == "amd64";
        if (linux && amd64) {
          auto d = DescriptorOf(m);
          if (!d) return Fail(d.error());
          chosen = d->digest;
          break;
        }
      }
    }
    if (!chosen) return Fail(Errorf("{}: no linux/amd64 image in the index", ref_.String()));
    // chosen passed ValidDigest, so this second Manifest call checks the inner bytes against it.
    auto inner = Manifest(*chosen);
    if (!inner) return Fail(inner.error());
    std::tie(type, text) = *inner;
  }
  if (type != kOciManifest && type != kDockerManifest) {
    return Fail(Errorf("{}: unsupported manifest media type {}", ref_.String(), type));
  }
  // This parse cannot fail: Manifest already parsed the same text before returning it.
  const json::Value manifest = *json::Parse(text);
  if (manifest.is_object() && manifest.contains("config")) {
    auto config = DescriptorOf(manifest["config"]);
    if (!config) return Fail(config.error());
    // Kept for Config; a manifest without "config" leaves config_ as it was.
    config_ = std::move(*config);
  }
  std::vector<Descriptor> layers;
  if (!manifest.is_object() || !manifest.contains("layers") || !manifest["layers"].is_array()) {
    return Fail(Errorf("{}: manifest has no layer list", ref_.String()));
  }
  for (const auto& l : manifest["layers"]) {
    auto d = DescriptorOf(l);
    if (!d) return Fail(d.error());
    layers.push_back(std::move(*d));
  }
  return layers;
}

Result<std::string> RegistryClient::Config() {
  // Needs an earlier Layers call that found a config descriptor.
  if (!config_) return Fail(Errorf("{}: manifest has no config", ref_.String()));
  const std::string url = Url("/blobs/" + config_->digest);
  auto resp = GetAuthorized(url, {});
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(StatusError(url, *resp));
  // The config is read whole into memory, so its digest is checked before any of it is returned.
  if (Sha256Of(resp->body) != config_->digest) {
    return Fail(Errorf("blob {}: digest mismatch", config_->digest));
  }
  return resp->body;
}

Result<std::unique_ptr<LayerStream>> RegistryClient::OpenLayer(const Descriptor& layer) {
  // The media type is checked before any request, so an unsupported layer costs no download.
  auto compression = LayerCompression(layer.mediaType);
  if (!compression) return Fail(compression.error());
  HttpRequest req = Request(Url("/blobs/" + layer.digest));
  auto stream = http_.Open(req);
  if (!stream) return Fail(stream.error());
  // Head gives the status before the body is read, so a 401 can be answered without consuming the
  // stream.
  auto head = (*stream)->Head();
  if (!head) return Fail(head.error());
  if ((*head)->status == 401) {
    // A token that ran out during a long pull: one new token, one more try.
    if (auto renewed = Authenticate(); !renewed) return Fail(renewed.error());
    // The request is rebuilt so the new token is in its headers.
    req = Request(req.url);
    stream = http_.Open(req);
    if (!stream) return Fail(stream.error());
    head = (*stream)->Head();
    if (!head) return Fail(head.error());
  }
  if ((*head)->status != 200) {
    HttpResponse r = **head;
    // One Read of up to 64 KiB of the error body, enough for StatusError to show the registry's
    // error code.
    std::vector<char> buf(64 * 1024);
    if (auto n = (*stream)->Read(buf); n) r.body.assign(buf.data(), *n);
    return Fail(StatusError(req.url, r));
  }
  // The caller must call Finish on the stream to get the digest and size checked.
  return std::unique_ptr<LayerStream>(new BlobStream(std::move(*stream), layer, *compression));
}

}  // namespace vesk::api
