/*
 * Tests the rootfs download against a loopback HttpServer, with FakeHost's in-memory files as the
 * cache. DefaultRootfs builds the source from the build's path and digest and an optional
 * VESK_ALPINE_URL host; fileSHA256 hashes a cached file. DownloadTest points DownloadRootfs at the
 * server, records every (got, total) progress call in seen, and checks afterwards that the cache
 * holds either the verified archive alone or nothing at all. Cancellation, HTTP errors, digest
 * mismatches, write errors and transport errors are each driven through the same helper.
 */
#include "desktop/download.h"

#include <gtest/gtest.h>

#include "archive_http.h"
#include "desktop/fakes.h"
#include "support/http_server.h"
#include "util/sha256.h"

namespace vesk::desktop {
namespace {

using testing::FakeHost;
using testing::LoopbackGetter;
using vesk::testing::HttpServer;

// The digest is lowercase hex of the file's bytes; a file that cannot be read gives an empty
// string rather than an error.
TEST(FileSHA256, DigestOfTheFileOrEmpty) {
  FakeHost m;
  m.files.files["C:\\a"] = "abc";
  EXPECT_EQ(fileSHA256(m.host, "C:\\a"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(fileSHA256(m.host, "C:\\missing"), "");
}

// Only the host part comes from VESK_ALPINE_URL. The release path and the 64-hex-digit digest (32
// bytes) stay those of the build, and the override's trailing slash does not double the slash
// before /alpine.
TEST(DefaultRootfs, HostFromTheEnvironmentDigestFromTheBuild) {
  FakeHost m;
  const RootfsSource built = DefaultRootfs(m.env);
  EXPECT_TRUE(built.url.starts_with("https://")) << built.url;
  EXPECT_TRUE(
      built.url.ends_with("/alpine/v3.24/releases/x86_64/alpine-minirootfs-3.24.4-x86_64.tar.gz"));
  EXPECT_EQ(built.sha256.size(), 64u);
  m.env.Setenv("VESK_ALPINE_URL", "http://127.0.0.1:9/");
  const RootfsSource local = DefaultRootfs(m.env);
  EXPECT_EQ(
      local.url,
      "http://127.0.0.1:9/alpine/v3.24/releases/x86_64/alpine-minirootfs-3.24.4-x86_64.tar.gz");
  EXPECT_EQ(local.sha256, built.sha256);
}

class DownloadTest : public ::testing::Test {
 protected:
  const std::string cache = "C:\\V\\cache";
  const std::string archive = cache + "\\alpine-minirootfs-3.24.4-x86_64.tar.gz";
  // The download is expected to stream into this .part name, and no test leaves it in the cache
  // afterwards.
  const std::string part = archive + ".part";
  // Three and a half chunks, so the pieces and the last short one show in the progress.
  const std::string body = std::string(3 * kDownloadChunk + kDownloadChunk / 2, 'x');

  FakeHost m;
  HttpServer server;
  LoopbackGetter http;
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;

  // The cache folder must exist before DownloadRootfs writes the part file into it.
  void SetUp() override { ASSERT_TRUE(m.files.MkdirAll(cache)); }

  RootfsSource Source(const std::string& digest) {
    return {server.URL() + std::string(kRootfsURLPath), digest};
  }
  // A default stop_token has no stop state, so these downloads cannot be cancelled unless a test
  // passes a token.
  Status Download(const std::string& digest, std::stop_token stop = {}) {
    return DownloadRootfs(
        m.host, http, Source(digest), stop, archive,
        [&](std::int64_t got, std::int64_t total) { seen.emplace_back(got, total); });
  }
  // Lists names only, so an empty list proves that neither the archive nor its .part file is left.
  std::vector<std::string> CacheFiles() { return *m.files.ReadDir(cache); }
};

TEST_F(DownloadTest, VerifiedArchiveInPiecesWithTheDeclaredLength) {
  server.Answer({"200 OK", body});
  ASSERT_TRUE(Download(Sha256Hex(body)));
  EXPECT_EQ(m.files.files.at(archive), body);
  EXPECT_EQ(CacheFiles(), std::vector<std::string>{"alpine-minirootfs-3.24.4-x86_64.tar.gz"});
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The single request goes to kRootfsURLPath and carries the VeskSetup user agent.
  EXPECT_EQ(requests[0].path, kRootfsURLPath);
  EXPECT_EQ(requests[0].Header("User-Agent"), "VeskSetup");
  // Every report gives the declared length; the count grows to the whole body.
  ASSERT_FALSE(seen.empty());
  for (const auto& [got, total] : seen)
    EXPECT_EQ(total, static_cast<std::int64_t>(body.size()));
  // The last report equals the full body size, 3.5 × kDownloadChunk, so the final short chunk is
  // counted too.
  EXPECT_EQ(seen.back().first, static_cast<std::int64_t>(body.size()));
}

// Without Content-Length, every report gives -1 as the total while the byte count still reaches
// the full size.
TEST_F(DownloadTest, WithoutDeclaredLengthTheTotalIsUnknown) {
  server.Answer({"200 OK", body, /*declareLength=*/false});
  ASSERT_TRUE(Download(Sha256Hex(body)));
  ASSERT_FALSE(seen.empty());
  for (const auto& [got, total] : seen)
    EXPECT_EQ(total, -1);
  EXPECT_EQ(seen.back().first, static_cast<std::int64_t>(body.size()));
}

TEST_F(DownloadTest, MatchingArchiveIsReusedWithoutRequest) {
  m.files.files[archive] = body;
  ASSERT_TRUE(Download(Sha256Hex(body)));
  EXPECT_EQ(http.requests, 0);
  EXPECT_TRUE(server.Requests().empty());
  // A cached archive whose digest matches sends no request to either the getter or the server, and
  // reports once as (1, 1), complete.
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}}));
}

TEST_F(DownloadTest, FailuresLeaveNothingInTheCache) {
  struct Case {
    std::string name;
    HttpServer::Reply reply;
    std::string error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"404", {"404 Not Found", "gone"}, "скачивание Alpine: HTTP 404 Not Found"},
           {"wrong digest", {"200 OK", "not the archive"}, "контрольная сумма Alpine не совпала"},
           {"wrong digest, no length",
            {"200 OK", "not it", /*declareLength=*/false},
            "контрольная сумма Alpine не совпала"},
       }) {
    server.Answer(c.reply);
    const auto got = Download(Sha256Hex(body));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    EXPECT_TRUE(CacheFiles().empty()) << c.name;
  }
  // A stale archive that no longer matches is fetched again, not trusted.
  m.files.files[archive] = "stale";
  server.Answer({"200 OK", body});
  const std::size_t before = server.Requests().size();
  ASSERT_TRUE(Download(Sha256Hex(body)));
  EXPECT_EQ(server.Requests().size(), before + 1);
  EXPECT_EQ(m.files.files.at(archive), body);
}

TEST_F(DownloadTest, WriteFailureRemovesThePartFile) {
  server.Answer({"200 OK", body});
  // writeError makes the in-memory writes fail; its text must come through unchanged, and the part
  // file must be gone.
  m.files.writeError = Error("There is not enough space on the disk.");
  const auto got = Download(Sha256Hex(body));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "There is not enough space on the disk.");
  EXPECT_TRUE(CacheFiles().empty());
}

TEST_F(DownloadTest, CancelledBeforeTheRequest) {
  std::stop_source stop;
  // The stop is requested before the call, so the result is ErrCanceled and the server sees no
  // request at all.
  stop.request_stop();
  const auto got = Download(Sha256Hex(body), stop.get_token());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCanceled));
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(DownloadTest, UnreachableHostIsTheTransportError) {
  // Port 1 on loopback refuses the connection, and the error message must name the host and port.
  const auto got = DownloadRootfs(m.host, http, {"http://127.0.0.1:1/x", "00"}, {}, archive,
                                  [](std::int64_t, std::int64_t) {});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("127.0.0.1:1"), std::string::npos);
  EXPECT_TRUE(CacheFiles().empty());
}

}  // namespace
}  // namespace vesk::desktop
