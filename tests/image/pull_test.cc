// PullImage and Ping against the scripted registry: the token flow, indexes, redirects, and the
// failures that must leave neither a staging directory nor a lock file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "api/image.h"
#include "api/tar_builder.h"
#include "image/fake_image.h"
#include "support/temp_dir.h"
#include "util/fd.h"
#include "util/files.h"

namespace vesk::api {
namespace {

using testing::Compress;
using testing::FakeImage;
using testing::FakeReply;
using testing::FakeRequest;
using testing::TarBuilder;

// Must match the port in VESK_REGISTRY and in the token realms below, since the fixture starts the
// scripted registry on it and the code under test finds the registry only through that variable.
constexpr int kPort = 5443;

// Each layer is a tar archive compressed with gzip, which is the form every test here publishes
// and serves.
std::string Gz(const TarBuilder& t) {
  return Compress(t.Build(), "gzip");
}

// What the images directory holds, by name.
std::vector<std::string> Store() {
  // Names are sorted so that comparisons with expected vectors don't depend on directory order.
  // directory_iterator throws if kImagesDir is absent, which is why a caller that may run before
  // any pull first checks that it exists.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(kImagesDir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Members are built in declaration order: the temporary directory, then the certificates written
// under it, then the registry that serves with those certificates. They are destroyed in reverse,
// so the registry stops before its files go.
class PullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pulls write into the fixed kImagesDir, so the test stops unless the sandbox set this
    // variable. The variables set next are what PullImage and Ping read. Pointing DOCKER_CONFIG
    // into the temporary directory keeps the host's credentials out and lets tests write their own
    // config.json.
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
    setenv("VESK_REGISTRY", "127.0.0.1:5443/vesk/", 1);
    setenv("VESK_REGISTRY_CA", certs_.ca.c_str(), 1);
    setenv("DOCKER_CONFIG", tmp_.Join("docker").c_str(), 1);
  }

  testing::TempDir tmp_;
  testing::TestCerts certs_ = testing::TestCerts::Make(tmp_.path());
  testing::FakeRegistry reg_{certs_, kPort};
};

TEST_F(PullTest, TokenFlowIndexRedirectAndWhiteoutsAcrossLayers) {
  // Requests without "Bearer t0k" get this challenge. The token route answers 200 only for the
  // URL-encoded scope repository:vesk/app:pull, so a wrong scope fails the pull.
  reg_.RequireAuth("Bearer t0k", R"(Bearer realm="https://127.0.0.1:5443/token",service="fake")");
  reg_.Route("/token", [](const FakeRequest& r) {
    const bool scoped = r.path == "/token?service=fake&scope=repository%3Avesk%2Fapp%3Apull";
    return FakeReply{scoped ? 200 : 400, R"({"access_token":"t0k"})", {}};
  });
  FakeImage image;
  image.docker_types = true;
  image.index = true;
  // The first layer creates etc/motd. The second holds its whiteout ".wh.motd", which must delete
  // it across layers while adding etc/hostname.
  image.layers = {Gz(TarBuilder()
                         .File("bin/busybox", "ELF", 0755)
                         .Symlink("bin/sh", "busybox")
                         .File("etc/motd", "hello")
                         .Dir("proc")),
                  Gz(TarBuilder().File("etc/.wh.motd", "").File("etc/hostname", "vesk"))};
  // Publish returns the layer digests in layer order, so digests[1] names the layer that is
  // redirected next.
  const auto digests = Publish(reg_, "vesk/app", image);
  // The second layer lives elsewhere, as on registries backed by object storage.
  reg_.Serve("/v2/vesk/app/blobs/" + digests[1],
             {307, "", {"Location: https://127.0.0.1:5443/storage/layer?sig=secret"}});
  reg_.Serve("/storage/layer", {200, image.layers[1], {}});

  Status st = PullImage("app");
  ASSERT_TRUE(st) << st.error().message();
  const std::string root = std::string(kImagesDir) + "/app";
  EXPECT_EQ(files::Read(root + "/bin/busybox").value(), "ELF");
  EXPECT_EQ(std::filesystem::read_symlink(root + "/bin/sh"), "busybox");
  EXPECT_TRUE(std::filesystem::is_directory(root + "/proc"));
  EXPECT_FALSE(files::Exists(root + "/etc/motd"));
  EXPECT_EQ(files::Read(root + "/etc/hostname").value(), "vesk");
  // Only the image's own directory remains, so no staging directory or lock outlives a successful
  // pull.
  EXPECT_EQ(Store(), std::vector<std::string>{"app"});
  EXPECT_TRUE(ImageExists("app"));

  // Already local: nothing is fetched again.
  const auto before = reg_.Requests().size();
  EXPECT_TRUE(PullImage("app"));
  EXPECT_EQ(reg_.Requests().size(), before);
}

// A token that runs out between two layers: the 401 brings one new token and one more try. The
// store's identity token is traded at the realm as an OAuth2 refresh token, never sent as a
// password or in a URL.
TEST_F(PullTest, AnExpiredTokenIsRenewedOnceWithTheIdentityToken) {
  // The auths entry for the registry host carries only an identity token, no user name or
  // password.
  ASSERT_TRUE(files::MkdirAll(tmp_.Join("docker")));
  ASSERT_TRUE(files::Write(tmp_.Join("docker/config.json"),
                           R"({"auths":{"127.0.0.1:5443":{"identitytoken":"refresh me"}}})"));
  const std::string challenge = R"(Bearer realm="https://127.0.0.1:5443/token",service="fake")";
  reg_.RequireAuth("Bearer t1", challenge);
  // Route handlers may run off the test thread, so the counter is atomic and the recorded forms
  // are guarded by a mutex.
  std::atomic<int> issued{0};
  std::vector<std::string> forms;
  std::mutex forms_mu;
  reg_.Route("/token", [&](const FakeRequest& r) {
    {
      std::lock_guard lock(forms_mu);
      forms.push_back(r.method + " " + r.path + " " + r.body);
    }
    // The only form accepted is a POST to the bare realm path with scope, service and the refresh
    // token in the body, the space encoded as %20. Issued tokens count up: the first is t1, the
    // renewal t2.
    const bool ok = r.method == "POST" && r.path == "/token" &&
                    r.body ==
                        "grant_type=refresh_token&client_id=vesk&scope=repository%3Avesk%2Fapp%"
                        "3Apull&service=fake&refresh_token=refresh%20me";
    return FakeReply{ok ? 200 : 400, fmt::format(R"({{"access_token":"t{}"}})", ++issued), {}};
  });
  FakeImage image;
  image.layers = {Gz(TarBuilder().File("a", "1")), Gz(TarBuilder().File("b", "2")),
                  Gz(TarBuilder().File("c", "3"))};
  const auto digests = Publish(reg_, "vesk/app", image);
  // The first layer is the last thing the first token opens.
  reg_.Route("/v2/vesk/app/blobs/" + digests[0], [&](const FakeRequest&) {
    reg_.RequireAuth("Bearer t2", challenge);
    return FakeReply{200, image.layers[0], {}};
  });

  Status st = PullImage("app");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(files::Read(std::string(kImagesDir) + "/app/c").value(), "3");
  EXPECT_EQ(issued.load(), 2);
  {
    std::lock_guard lock(forms_mu);
    EXPECT_EQ(forms.size(), 2u);
  }

  // A token that is refused again right after its renewal ends the pull: no loop.
  reg_.Route("/v2/vesk/app/blobs/" + digests[0], [&](const FakeRequest&) {
    reg_.RequireAuth("Bearer never", challenge);
    return FakeReply{200, image.layers[0], {}};
  });
  reg_.RequireAuth("Bearer t3", challenge);
  // The image is removed so the second pull isn't answered from the local copy.
  ASSERT_TRUE(files::RemoveAll(std::string(kImagesDir) + "/app"));
  const auto before = reg_.Requests().size();
  Status refused = PullImage("app");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().ends_with(": UNAUTHORIZED: authentication required"))
      << refused.error().message();
  // A pull that ends in refusal leaves nothing in the store.
  EXPECT_EQ(Store(), std::vector<std::string>{});
  // Probe and token for the start, the first layer, then the second: refused, renewed, refused.
  const auto after = reg_.Requests();
  // Only requests made after `before` are counted, so the two /token requests are the start and
  // the single renewal.
  EXPECT_EQ(std::count_if(after.begin() + static_cast<std::ptrdiff_t>(before), after.end(),
                          [](const std::string& p) { return p == "/token"; }),
            2);
}

// Credential helpers hand out an identity token as the secret of the user "<token>".
TEST_F(PullTest, ACredentialHelperMayHandOutAnIdentityToken) {
  // The helper script reads the host from stdin and prints a fixed credential with user "<token>"
  // and secret r1.
  const std::string bin = tmp_.Join("bin");
  ASSERT_TRUE(files::MkdirAll(bin));
  ASSERT_TRUE(files::Write(
      bin + "/docker-credential-fake",
      "#!/bin/sh\nread host\necho '{\"Username\":\"<token>\",\"Secret\":\"r1\"}'\n", 0755));
  setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
  ASSERT_TRUE(files::MkdirAll(tmp_.Join("docker")));
  ASSERT_TRUE(files::Write(tmp_.Join("docker/config.json"),
                           R"({"credHelpers":{"127.0.0.1:5443":"fake"}})"));
  reg_.RequireAuth("Bearer ok", R"(Bearer realm="https://127.0.0.1:5443/token")");
  // The challenge names no service here. The form must end with the helper's secret as
  // refresh_token and carry no Authorization header, so the secret is never sent as Basic
  // credentials.
  reg_.Route("/token", [](const FakeRequest& r) {
    const bool ok = r.method == "POST" && r.body.ends_with("&refresh_token=r1") &&
                    r.headers.count("authorization") == 0;
    return FakeReply{ok ? 200 : 401, R"({"access_token":"ok"})", {}};
  });
  FakeImage image;
  image.layers = {Gz(TarBuilder().File("a", "1"))};
  Publish(reg_, "vesk/app", image);
  Status st = PullImage("app");
  ASSERT_TRUE(st) << st.error().message();
}

TEST_F(PullTest, FailuresLeaveNeitherStagingNorLock) {
  const std::string good = Gz(TarBuilder().File("etc/motd", "hi"));
  // The second layer holds "../x", a path outside the image root.
  Publish(reg_, "vesk/escape",
          {.layers = {good, Gz(TarBuilder().File("ok", "1").File("../x", "out"))}});
  const auto digests = Publish(reg_, "vesk/tampered", {.layers = {good}});
  // The served blob differs from the one whose digest the manifest lists, so the download must
  // fail verification.
  reg_.Serve("/v2/vesk/tampered/blobs/" + digests[0], {200, Gz(TarBuilder().File("evil", "")), {}});
  // The registry's JSON error is expected in the message as its code and text after the request
  // line.
  reg_.Serve("/v2/vesk/missing/manifests/1.0",
             {404, R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown"}]})", {}});
  // The index lists only an arm64 entry, so no linux/amd64 image is found and its placeholder
  // digest is never fetched.
  reg_.Serve("/v2/vesk/armonly/manifests/1.0",
             {200,
              R"({"schemaVersion":2,"manifests":[{"digest":"sha256:)" + std::string(64, 'a') +
                  R"(","platform":{"architecture":"arm64","os":"linux"}}]})",
              {"Content-Type: application/vnd.oci.image.index.v1+json"}});

  // "Capital" and a name with an embedded NUL are rejected as references before any request. The
  // length 8 keeps the NUL inside the std::string, and the message shows it as \x00.
  const struct {
    std::string name, message;
  } cases[] = {
      {"escape", R"(archive path "../x" escapes the image)"},
      {"tampered", "blob " + digests[0] + ": digest mismatch (got " +
                       testing::Sha256(Gz(TarBuilder().File("evil", ""))) + ")"},
      {"missing",
       "GET https://127.0.0.1:5443/v2/vesk/missing/manifests/1.0: MANIFEST_UNKNOWN: manifest "
       "unknown"},
      {"armonly", "127.0.0.1:5443/vesk/armonly:1.0: no linux/amd64 image in the index"},
      {"Capital",
       R"(invalid reference "127.0.0.1:5443/vesk/Capital:1.0": repository can only contain )"
       "lower-case letters, digits and the separators . _ - /"},
      {std::string("nul\0name", 8),
       R"(invalid reference "127.0.0.1:5443/vesk/nul\x00name:1.0": repository can only )"
       "contain lower-case letters, digits and the separators . _ - /"},
  };
  for (const auto& c : cases) {
    Status st = PullImage(c.name);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.message);
    // kImagesDir may not exist yet when a pull fails early, and Store would throw on it.
    EXPECT_TRUE(!files::Exists(kImagesDir) || Store().empty()) << c.name;
  }
}

TEST_F(PullTest, ASecondPullOfTheSameImageIsRefusedWhileTheFirstRuns) {
  const auto digests = Publish(reg_, "vesk/slow", {.layers = {Gz(TarBuilder().File("f", "x"))}});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const std::string blob = Gz(TarBuilder().File("f", "x"));
  // The blob handler blocks until release is set, holding the first pull inside its download. The
  // shared_future is captured by value so the handler keeps it alive.
  reg_.Route("/v2/vesk/slow/blobs/" + digests[0], [released, blob](const FakeRequest&) {
    released.wait();
    return FakeReply{200, blob, {}};
  });

  auto first = std::async(std::launch::async, [] { return PullImage("slow"); });
  const std::string lock = std::string(kImagesDir) + "/slow.lock";
  // Polling until the lock file exists ensures the first pull has taken the lock before the second
  // is tried. The file's content is "1".
  while (!files::Exists(lock))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(files::Read(lock).value(), "1");

  Status second = PullImage("slow");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "image is currently downloading");
  // The blocked handler is released only after the refusal is checked. The first pull must then
  // finish and remove its lock.
  release.set_value();
  Status done = first.get();
  EXPECT_TRUE(done) << done.error().message();
  EXPECT_EQ(Store(), std::vector<std::string>{"slow"});
}

// A lock file whose owner still holds it blocks; one left by a daemon that died does not.
TEST_F(PullTest, TheLockOfADeadPullIsTakenOver) {
  Publish(reg_, "vesk/stale", {.layers = {Gz(TarBuilder().File("f", "x"))}});
  ASSERT_TRUE(files::MkdirAll(kImagesDir));
  const std::string lock = std::string(kImagesDir) + "/stale.lock";
  // The lock file exists before any pull, so its mere presence must not block one.
  ASSERT_TRUE(files::Write(lock, "1"));
  {
    Fd holder(open(lock.c_str(), O_RDONLY | O_CLOEXEC));
    // An exclusive flock held on this descriptor marks a live owner, so the pull inside this scope
    // must report busy.
    ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);
    Status busy = PullImage("stale");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "image is currently downloading");
  }
  // Holder's descriptor closed at the end of the scope, releasing the flock. The leftover file is
  // then taken over.
  Status st = PullImage("stale");
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(Store(), std::vector<std::string>{"stale"});
}

TEST_F(PullTest, PingTellsReachableFromBroken) {
  // A 401 still shows a live registry, so Ping succeeds. A 503 is reported with its status text.
  reg_.Serve("/v2/", {401, "", {}});
  EXPECT_TRUE(Ping());
  reg_.Serve("/v2/", {503, "", {}});
  Status down = Ping();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "registry returned 503 Service Unavailable");

  // Nothing listens on 5999, so the error carries the request line as its prefix.
  setenv("VESK_REGISTRY", "127.0.0.1:5999/vesk/", 1);
  Status closed = Ping();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().message().starts_with("GET https://127.0.0.1:5999/v2/: "))
      << closed.error().message();

  // Without the test CA the server is not trusted.
  setenv("VESK_REGISTRY", "127.0.0.1:5443/vesk/", 1);
  // With the CA variable unset, the test certificate isn't trusted and Ping fails even on the
  // right port.
  unsetenv("VESK_REGISTRY_CA");
  EXPECT_FALSE(Ping());
}

}  // namespace
}  // namespace vesk::api
