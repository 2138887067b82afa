// Random registry documents: an index, a manifest and an image configuration as a registry
// serves them, changed and then served with true digests, under any of the content types. The
// client must pick its image or fail with a message, and never crash; unchanged documents must
// always give the image.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/registry.h"
#include "api/startscript.h"
#include "image/fake_registry.h"
#include "support/fuzz.h"
#include "support/temp_dir.h"

namespace vesk::api {
namespace {

using vesk::testing::FakeReply;
using vesk::testing::FakeRequest;
using vesk::testing::Fuzz;
using vesk::testing::FuzzGen;

// A fixed seed makes every run generate the same sequence of documents.
constexpr std::uint64_t kSeed = 0x7265676973747279;
constexpr int kPort = 5446;

// Returns "sha256:" followed by lowercase hex; EVP_Digest sets len to the SHA-256 size of 32
// bytes, so the result is 71 characters long.
std::string Digest(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex = "sha256:";
  for (unsigned i = 0; i < len; ++i)
    hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// The pieces that Mutate splices in: JSON punctuation, edge numbers, an escaped NUL, a lone 0xff
// byte, a bare digest prefix and an empty manifests list.
constexpr std::array<std::string_view, 16> kTokens = {
    "\"", "{",  "}",    "[",       "]",    ",",    ":",           "null",
    "0",  "-1", "1e99", "\\u0000", "true", "\xff", "\"sha256:\"", "\"manifests\":[],"};

// top is what tag 1.0 serves, either an index or the manifest itself. changed records any mutation
// or content-type swap, and it decides whether a failure is allowed.
struct Documents {
  std::string top, topType, manifest, manifestType, config;
  bool changed = false;
};

class RegistryFuzz : public ::testing::Test {
 protected:
  // /v2/ answers 200 so the client's probe passes without authentication. The repository route
  // reads docs_ under mu_ because the test replaces docs_ before each iteration.
  void SetUp() override {
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
    reg_.Serve("/v2/", {200, "{}", {}});
    reg_.Route("/v2/vesk/fz/", [this](const FakeRequest& r) {
      std::lock_guard lock(mu_);
      const std::string manifests = "/v2/vesk/fz/manifests/";
      if (r.path == manifests + "1.0")
        return FakeReply{200, docs_.top, {"Content-Type: " + docs_.topType}};
      // The manifest is found by the digest of its text as it is now, possibly changed, and an
      // index embeds that same digest, so the index always points at something that is served.
      if (r.path == manifests + Digest(docs_.manifest))
        return FakeReply{200, docs_.manifest, {"Content-Type: " + docs_.manifestType}};
      if (r.path == "/v2/vesk/fz/blobs/" + Digest(docs_.config))
        return FakeReply{200, docs_.config, {}};
      return FakeReply{404, R"({"errors":[{"code":"NOT_FOUND","message":"no"}]})", {}};
    });
  }

  // When g.Chance(60) holds, the text comes back unchanged; otherwise g.Below(3) + 1 mutations are
  // applied, so a changed document has at least one.
  std::string Change(FuzzGen& g, std::string text, bool& changed) {
    if (g.Chance(60)) return text;
    changed = true;
    for (std::size_t n = g.Below(3) + 1; n > 0; --n)
      g.Mutate(text, kTokens);
    return text;
  }

  // The configuration is built first, and the manifest takes its digest and size after any change,
  // so the reference stays true to what is served. The layer digest names no blob that is served.
  Documents Make(FuzzGen& g) {
    static constexpr std::array<std::string_view, 4> kTypes = {
        "application/vnd.oci.image.index.v1+json",
        "application/vnd.docker.distribution.manifest.list.v2+json",
        "application/vnd.oci.image.manifest.v1+json",
        "application/vnd.docker.distribution.manifest.v2+json"};
    Documents d;
    d.config = Change(
        g, R"({"architecture":"amd64","os":"linux","config":{"Env":["PATH=/bin"],"Cmd":["sh"]}})",
        d.changed);
    d.manifest = Change(
        g,
        fmt::format(R"({{"schemaVersion":2,"mediaType":"{}","config":{{"mediaType":)"
                    R"("application/vnd.oci.image.config.v1+json","digest":"{}","size":{}}},)"
                    R"("layers":[{{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip",)"
                    R"("digest":"sha256:{}","size":5}}]}})",
                    kTypes[2], Digest(d.config), d.config.size(), std::string(64, 'a')),
        d.changed);
    // Indexes 2 and 3 of kTypes are the two manifest types; indexes 0 and 1 are the index types
    // used for top.
    d.manifestType = std::string(kTypes[2 + g.Below(2)]);
    // When this branch is taken, the tag serves an index that lists the same manifest twice under
    // two platforms; otherwise it serves the manifest directly.
    if (g.Chance(50)) {
      d.top = Change(g,
                     fmt::format(R"({{"schemaVersion":2,"manifests":[{{"digest":"{}","platform":)"
                                 R"({{"os":"linux","architecture":"arm64"}}}},{{"digest":"{}",)"
                                 R"("platform":{{"os":"linux","architecture":"amd64"}}}}]}})",
                                 Digest(d.manifest), Digest(d.manifest)),
                     d.changed);
      d.topType = std::string(kTypes[g.Below(2)]);
    } else {
      d.top = d.manifest;
      d.topType = d.manifestType;
    }
    // The content type a registry sends: the document's own, a generic one, or nothing.
    if (g.Chance(20)) {
      d.changed = true;
      d.topType =
          g.Pick({"application/json", "", "text/plain", "application/vnd.oci.image.index.v1+json"});
    }
    return d;
  }

  std::mutex mu_;
  Documents docs_;
  vesk::testing::TempDir tmp_;
  vesk::testing::TestCerts certs_ = vesk::testing::TestCerts::Make(tmp_.path());
  vesk::testing::FakeRegistry reg_{certs_, kPort};
};

TEST_F(RegistryFuzz, IndexesManifestsAndConfigurations) {
  Documents current;
  // The generator stores its documents in current and returns top as the input. The checker
  // returns an empty string to pass, or text that describes the failure.
  Fuzz(
      kSeed,
      [&](FuzzGen& g) {
        current = Make(g);
        return current.top;
      },
      [&](const std::string&) -> std::string {
        {
          std::lock_guard lock(mu_);
          docs_ = current;
        }
        // The client reaches the fake on its port for repository vesk/fz and tag 1.0, trusting the
        // test CA, with std::nullopt as its third argument.
        RegistryClient client({"127.0.0.1:" + std::to_string(kPort), "vesk/fz", "1.0"}, certs_.ca,
                              std::nullopt);
        if (auto st = client.Authenticate(); !st) return "probe: " + st.error().message();
        auto layers = client.Layers();
        if (!layers) {
          if (layers.error().message().empty()) return "an error without a message";
          // A failure must carry a message, and it is allowed only when something was changed.
          return current.changed ? "" : "unchanged documents failed: " + layers.error().message();
        }
        // The unchanged manifest lists exactly one layer, so any other count is a failure.
        if (!current.changed && layers->size() != 1) return "unchanged documents lost the layer";
        auto config = client.Config();
        if (!config) {
          if (config.error().message().empty()) return "an error without a message";
          return current.changed ? ""
                                 : "unchanged configuration failed: " + config.error().message();
        }
        // The result is thrown away. Parsing and building a start script run only to show that any
        // configuration that comes through does not crash them.
        if (auto parsed = ParseImageConfig(*config); parsed) (void)StartScript(*parsed);
        return "";
      },
      {.budget = std::chrono::milliseconds(1500), .maxIterations = 2000});
}

}  // namespace
}  // namespace vesk::api
