// The push half of the registry client.
#include <algorithm>

#include "api/registry.h"
#include "util/jsondecode.h"
#include "util/sha256.h"

namespace vesk::api {
namespace {

// "PUT url: CODE: message" from the registry's error body, else the status.
Error ReplyError(const std::string& method, const std::string& url, const HttpResponse& r) {
  // The query is cut off, so an upload URL's parameters stay out of the message.
  const std::string shown = url.substr(0, url.find('?'));
  // Only a JSON object whose errors array is non-empty and starts with an object is read; that
  // element needs a non-empty string code for its text to be used, otherwise the reply's reason is
  // reported.
  if (auto body = json::Parse(r.body); body && body->is_object()) {
    if (auto errs = body->find("errors");
        errs != body->end() && errs->is_array() && !errs->empty() && (*errs)[0].is_object()) {
      const auto& first = (*errs)[0];
      std::string code, message;
      if (first.contains("code") && first["code"].is_string()) code = first["code"];
      if (first.contains("message") && first["message"].is_string()) message = first["message"];
      if (!code.empty()) return Errorf("{} {}: {}: {}", method, shown, code, message);
    }
  }
  return Errorf("{} {}: unexpected status {}", method, shown, r.reason);
}

// A registry that names another digest than the one sent stored other bytes.
Status SameDigest(const HttpResponse& r, const std::string& want, const std::string& what) {
  // A reply without the header is accepted; only a named, different digest fails.
  const std::string got = r.Header("docker-content-digest");
  if (!got.empty() && got != want) {
    return Fail(Errorf("{}: the registry stored {} instead of {}", what, got, want));
  }
  return {};
}

}  // namespace

Result<HttpResponse> RegistryClient::Send(HttpRequest req) {
  // At most two tries: the loop returns on a transport error, on any status but 401, and on
  // whatever the second try gets.
  for (int attempt = 0;; ++attempt) {
    // Each try starts again from Request(url) and copies the caller's method, body, file and extra
    // headers onto it, so the retry after Authenticate is built the same way as the first try.
    HttpRequest r = Request(req.url);
    r.method = req.method;
    r.body = req.body;
    r.file = req.file;
    r.headers.insert(r.headers.end(), req.headers.begin(), req.headers.end());
    auto resp = http_.Get(r);
    if (!resp || resp->status != 401 || attempt > 0) return resp;
    // A token that ran out during a long push: one new token, one more try.
    if (auto renewed = Authenticate(); !renewed) return Fail(renewed.error());
  }
}

std::string RegistryClient::UploadUrl(const std::string& location, const std::string& query) const {
  std::string url = location;
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    url = "https://" + ref_.registry + (url.starts_with('/') ? "" : "/") + url;
  }
  // A query joins an existing one with &: "…?state=s" with "digest=d" gives "…?state=s&digest=d".
  if (!query.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + query;
  return url;
}

Result<bool> RegistryClient::BlobExists(const Descriptor& blob) {
  HttpRequest req{.url = Url("/blobs/" + blob.digest), .method = "HEAD"};
  auto resp = Send(req);
  if (!resp) return Fail(resp.error());
  if (resp->status == 200) return true;
  if (resp->status == 404) return false;
  return Fail(ReplyError("HEAD", req.url, *resp));
}

// Content comes from body when body is not null, otherwise from fd; blob.size gives the byte count
// in either case.
Status RegistryClient::UploadBlob(const Descriptor& blob, const std::string* body, int fd,
                                  std::int64_t chunk_bytes) {
  // A POST opens the upload session; the registry must answer 202 with the location that later
  // requests go to.
  HttpRequest start{.url = Url("/blobs/uploads/"), .method = "POST", .body = std::string()};
  auto started = Send(start);
  if (!started) return Fail(started.error());
  if (started->status != 202) return Fail(ReplyError("POST", start.url, *started));
  std::string location = started->Header("location");
  if (location.empty()) {
    return Fail(Errorf("POST {}: the registry gave no upload location", start.url));
  }
  // Puts the bytes from offset up to offset+length of the content into req, either as a substring
  // of body or as a range of fd.
  const auto part = [&](std::int64_t offset, std::int64_t length, HttpRequest& req) {
    if (body != nullptr) {
      req.body = body->substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    } else {
      req.file = FileBody{.fd = fd, .offset = offset, .length = length};
    }
  };
  HttpRequest put{.url = UploadUrl(location, "digest=" + blob.digest), .method = "PUT"};
  put.headers = {"Content-Type: application/octet-stream"};
  // A non-positive chunk_bytes, or a blob that fits in one chunk, goes whole in the closing PUT.
  if (chunk_bytes <= 0 || blob.size <= chunk_bytes) {
    part(0, blob.size, put);
  } else {
    // For a size of 10 and chunks of 4, the PATCH requests carry Content-Range 0-3, 4-7 and 8-9.
    for (std::int64_t offset = 0; offset < blob.size; offset += chunk_bytes) {
      const std::int64_t length = std::min(chunk_bytes, blob.size - offset);
      HttpRequest patch{.url = UploadUrl(location, ""), .method = "PATCH"};
      patch.headers = {"Content-Type: application/octet-stream",
                       fmt::format("Content-Range: {}-{}", offset, offset + length - 1)};
      part(offset, length, patch);
      auto sent = Send(patch);
      if (!sent) return Fail(sent.error());
      if (sent->status != 202) return Fail(ReplyError("PATCH", patch.url, *sent));
      // A reply may move the session, so the next request uses the location it names.
      if (const std::string next = sent->Header("location"); !next.empty()) location = next;
    }
    // After the chunks, the closing PUT carries no bytes, only the digest that completes the
    // upload.
    put.url = UploadUrl(location, "digest=" + blob.digest);
    put.body = std::string();
  }
  auto done = Send(put);
  if (!done) return Fail(done.error());
  if (done->status != 201) return Fail(ReplyError("PUT", put.url, *done));
  return SameDigest(*done, blob.digest, "blob " + blob.digest);
}

Result<std::string> RegistryClient::PutManifest(const std::string& tag,
                                                const std::string& media_type,
                                                const std::string& body) {
  HttpRequest put{.url = Url("/manifests/" + tag), .method = "PUT", .body = body};
  put.headers = {"Content-Type: " + media_type};
  auto done = Send(put);
  if (!done) return Fail(done.error());
  if (done->status != 201) return Fail(ReplyError("PUT", put.url, *done));
  // The digest is of the exact bytes sent, so the digest the registry reports is checked against
  // it.
  const std::string digest = "sha256:" + Sha256Hex(body);
  if (auto same = SameDigest(*done, digest, "manifest"); !same) return Fail(same.error());
  return digest;
}

}  // namespace vesk::api
