/*
 * Fetches and verifies the rootfs archive. DownloadRootfs first hashes any file already at archive
 * with fileSHA256 and returns at once on a match. Otherwise it streams the reply into a ".part"
 * file, hashes that file and renames it into place. Every failure after the part file is created
 * removes it. Cancellation is checked before the request and before each read.
 */
#include "desktop/download.h"

#include <array>

#include "util/sha256.h"

namespace vesk::desktop {

const Error& ErrCanceled = *new Error("context canceled");

namespace {

const Error& ErrDigest = *new Error("контрольная сумма Alpine не совпала");

// Best effort: the caller reports the failure that made the file useless.
void Discard(Host& host, const std::string& path) {
  IgnoreError(host.files.Remove(path),
              "a partial download that stays is overwritten by the next try");
}

}  // namespace

RootfsSource DefaultRootfs(Environment& env) {
  // An empty variable counts as unset, and trailing slashes are dropped so that kRootfsURLPath
  // adds exactly one.
  std::string base = env.Getenv("VESK_ALPINE_URL");
  if (base.empty()) base = VESK_ALPINE_URL;
  while (base.ends_with('/'))
    base.pop_back();
  return {base + std::string(kRootfsURLPath), VESK_ALPINE_SHA256};
}

std::string fileSHA256(Host& host, const std::string& path) {
  auto file = host.files.Open(path);
  // Any open or read failure yields an empty string, not an error.
  if (!file) return {};
  Sha256 sum;
  std::array<char, 65536> buf{};
  for (;;) {
    auto got = (*file)->Read(buf);
    if (!got) return {};
    if (*got == 0) break;
    sum.Update(std::string_view(buf.data(), *got));
  }
  return sum.HexDigest();
}

Status DownloadRootfs(Host& host, HttpGetter& http, const RootfsSource& source,
                      std::stop_token stop, const std::string& archive,
                      const DownloadProgress& progress) {
  if (fileSHA256(host, archive) == source.sha256) {
    // A reused archive reports itself complete as one of one.
    progress(1, 1);
    return {};
  }
  const std::string part = archive + ".part";
  if (stop.stop_requested()) return Fail(ErrCanceled);
  auto reply = http.Get(source.url, {{"User-Agent", "VeskSetup"}}, stop);
  if (!reply) return Fail(reply.error());
  if (reply->status != 200) return Fail(Errorf("скачивание Alpine: HTTP {}", reply->statusText));

  auto out = host.files.Create(part);
  if (!out) return Fail(out.error());
  std::int64_t received = 0;
  std::array<char, kDownloadChunk> buf{};
  for (;;) {
    // A stop between reads fails like a read error, so the part file is closed and removed the
    // same way.
    auto got =
        stop.stop_requested() ? Result<std::size_t>(Fail(ErrCanceled)) : reply->body->Read(buf);
    if (!got) {
      IgnoreError((*out)->Close(), "the read error is the one reported");
      Discard(host, part);
      return Fail(got.error());
    }
    if (*got == 0) break;
    if (auto wrote = (*out)->Write(std::string_view(buf.data(), *got)); !wrote) {
      IgnoreError((*out)->Close(), "the write error is the one reported");
      Discard(host, part);
      return wrote;
    }
    received += static_cast<std::int64_t>(*got);
    // total is reply->length, which is -1 when the server declared none.
    progress(received, reply->length);
  }
  if (auto closed = (*out)->Close(); !closed) {
    Discard(host, part);
    return closed;
  }
  // The digest is taken again from the file as written, so a write that went wrong is caught as
  // well as bad bytes from the server.
  if (fileSHA256(host, part) != source.sha256) {
    Discard(host, part);
    return Fail(ErrDigest);
  }
  if (auto renamed = host.files.Rename(part, archive); !renamed) {
    Discard(host, part);
    return renamed;
  }
  return {};
}

}  // namespace vesk::desktop
