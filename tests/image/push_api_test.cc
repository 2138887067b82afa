// PushImage against the scripted registry: what a real registry cannot be made to show, the
// token asked for with push rights, blobs it already holds left alone, the upload's location
// followed with its state, and a registry that stores other bytes than were sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "api/image.h"
#include "api/push.h"
#include "image/fake_registry.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/sha256.h"

namespace vesk::api {
namespace {

using testing::FakeReply;
using testing::FakeRequest;

// The fake registry listens on this port, and the Bearer realm set in SetUp names the same port,
// so the client's token request comes back to the /token route of this same fake.
constexpr int kPort = 5443;

class PushApiTest : public ::testing::Test {
 protected:
  // Each test starts with a one-file image tree named web, a registry that answers with a Bearer
  // challenge unless the request carries "Bearer pusher", and a token route that hands out that
  // token only for the exact scope asking for both pull and push on out/web.
  void SetUp() override {
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
    setenv("VESK_REGISTRY_CA", certs_.ca.c_str(), 1);
    setenv("DOCKER_CONFIG", tmp_.Join("docker").c_str(), 1);
    // Cleared so that a chunk size left in the environment cannot change how many upload requests
    // a push makes.
    unsetenv("VESK_PUSH_CHUNK_BYTES");
    const std::string root = std::string(kImagesDir) + "/web";
    ASSERT_TRUE(files::MkdirAll(root + "/etc"));
    ASSERT_TRUE(files::Write(root + "/etc/motd", "pushed"));
    reg_.RequireAuth("Bearer pusher",
                     R"(Bearer realm="https://127.0.0.1:5443/token",service="fake")");
    reg_.Route("/token", [](const FakeRequest& r) {
      // A token request that asks only for pull rights, or names another repository, gets 403, so
      // a push succeeds only when the client asked for push rights.
      const bool scoped =
          r.path == "/token?service=fake&scope=repository%3Aout%2Fweb%3Apull%2Cpush";
      return FakeReply{scoped ? 200 : 403, R"({"token":"pusher"})", {}};
    });
  }

  // Blobs by digest as the registry holds them; uploads land here when their digest matches.
  void ServeBlobs(std::string stored_manifest_digest = {}) {
    // Answers 200 for a digest the registry already holds and 404 otherwise; a client that gets
    // 200 should skip that blob, which the second push in the first test checks through log_.
    reg_.Route("/v2/out/web/blobs/sha256:", [this](const FakeRequest& r) {
      std::lock_guard lock(mu_);
      log_.push_back(r.method + " blob");
      const std::string digest = r.path.substr(r.path.find("sha256:"));
      return FakeReply{blobs_.contains(digest) ? 200 : 404, "", {}};
    });
    // A POST opens an upload whose Location carries the query _state=s1; the PUT that completes it
    // must carry that state and a digest equal to the SHA-256 of its body, or it gets 400
    // DIGEST_INVALID.
    reg_.Route("/v2/out/web/blobs/uploads/", [this](const FakeRequest& r) {
      std::lock_guard lock(mu_);
      if (r.method == "POST") {
        log_.push_back("POST upload");
        return FakeReply{202, "", {"Location: /v2/out/web/blobs/uploads/u1?_state=s1"}};
      }
      const auto at = r.path.find("digest=");
      // Finding "_state=s1&digest=" shows that the client followed the Location it was given,
      // query included, and appended the digest to it.
      const bool state = r.path.find("_state=s1&digest=") != std::string::npos;
      // The offset 7 is the length of "digest=", so digest keeps "sha256:" and the hex that follow
      // it.
      const std::string digest = at == std::string::npos ? "" : r.path.substr(at + 7);
      log_.push_back("PUT upload");
      if (!state || "sha256:" + Sha256Hex(r.body) != digest) {
        return FakeReply{400, R"({"errors":[{"code":"DIGEST_INVALID","message":"no"}]})", {}};
      }
      blobs_[digest] = r.body;
      return FakeReply{201, "", {"Docker-Content-Digest: " + digest}};
    });
    // Keeps the last manifest body, and reports either its real digest or, when one is given,
    // stored_manifest_digest as though the registry had stored different bytes.
    reg_.Route("/v2/out/web/manifests/", [this, stored_manifest_digest](const FakeRequest& r) {
      std::lock_guard lock(mu_);
      log_.push_back(r.method + " manifest");
      manifest_ = r.body;
      const std::string digest =
          stored_manifest_digest.empty() ? "sha256:" + Sha256Hex(r.body) : stored_manifest_digest;
      return FakeReply{201, "", {"Docker-Content-Digest: " + digest}};
    });
  }

  testing::TempDir tmp_;
  testing::TestCerts certs_ = testing::TestCerts::Make(tmp_.path());
  testing::FakeRegistry reg_{certs_, kPort};
  // The route handlers lock mu_ before they touch log_, blobs_ or manifest_.
  std::mutex mu_;
  std::vector<std::string> log_;
  std::map<std::string, std::string> blobs_;
  std::string manifest_;
};

TEST_F(PushApiTest, PushRightsAreAskedForAndHeldBlobsStayWhereTheyAre) {
  ServeBlobs();
  auto first = PushImage("web", reg_.host() + "/out/web:1");
  ASSERT_TRUE(first) << first.error().message();
  // Two blobs went up on the first push, and blobs_ holds exactly those two, because only a PUT
  // whose digest matches is stored.
  EXPECT_EQ(first->uploaded, 2u);
  // The digest PushImage reports must be the SHA-256 of the manifest body the registry received.
  EXPECT_EQ(first->digest, "sha256:" + Sha256Hex(manifest_));
  EXPECT_EQ(blobs_.size(), 2u);
  // The layer that went up is the tree.
  bool has_motd = false;
  for (const auto& [digest, bytes] : blobs_)
    has_motd |= bytes.find("etc/motd") != std::string::npos;
  EXPECT_TRUE(has_motd);

  // Clearing the log leaves only the second push's requests to compare: two HEADs find both blobs,
  // and no POST or PUT upload follows.
  log_.clear();
  auto again = PushImage("web", reg_.host() + "/out/web:2");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->uploaded, 0u);
  // The second push uses another tag but uploads the same manifest bytes, so the digest is the
  // same.
  EXPECT_EQ(again->digest, first->digest);
  EXPECT_EQ(log_, (std::vector<std::string>{"HEAD blob", "HEAD blob", "PUT manifest"}));
}

// The manifest route reports a digest other than that of the bytes it was sent, and the push must
// fail and name the digest the registry gave.
TEST_F(PushApiTest, ARegistryThatStoresOtherBytesFailsThePush) {
  const std::string other = "sha256:" + std::string(64, '0');
  ServeBlobs(other);
  auto pushed = PushImage("web", reg_.host() + "/out/web:1");
  ASSERT_FALSE(pushed);
  EXPECT_NE(pushed.error().message().find("manifest: the registry stored " + other + " instead of"),
            std::string::npos)
      << pushed.error().message();

  struct Case {
    std::string name, ref, want;
  };
  // An image that does not exist, a reference by digest instead of by tag, and an uppercase
  // repository are each refused. An empty want matches any message, so the last case only checks
  // that the push fails.
  const std::vector<Case> refused = {
      {"missing", reg_.host() + "/out/web:1", "image missing not found"},
      {"web", reg_.host() + "/out/web@sha256:" + std::string(64, 'a'), "name a tag, not a digest"},
      {"web", reg_.host() + "/Out/web:1", ""},
  };
  // The log is cleared after the failed push so that only the refused attempts are checked, and
  // none of them may send a request.
  log_.clear();
  for (const auto& c : refused) {
    auto r = PushImage(c.name, c.ref);
    ASSERT_FALSE(r) << c.ref;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
  EXPECT_TRUE(log_.empty()) << "a refused push reached the registry";
}

}  // namespace
}  // namespace vesk::api
