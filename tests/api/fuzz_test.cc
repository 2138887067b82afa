// Random layers and image archives. The tar reader must read any bytes to an entry list or an
// error, never crash, and read the same however the bytes arrive (its own window over the
// stream keeps every entry's header). An image archive (docker-archive or OCI layout in a tar)
// with changed documents, or changed bytes anywhere, must give an image or an error; the image's
// configuration then reads without a crash too.
#include "support/fuzz.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "api/challenge.h"
#include "api/source.h"
#include "api/startscript.h"
#include "api/tar_builder.h"
#include "api/tarstream.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace vesk::api {
namespace {

using vesk::testing::Fuzz;
using vesk::testing::FuzzGen;
using vesk::testing::MemoryLayer;
using vesk::testing::TarBuilder;

// Each fuzz test passes this seed plus its own offset (0 to 3), so the four runs start from
// different points.
constexpr std::uint64_t kSeed = 0x74617273747265;

// Hashes data with OpenSSL's one-shot EVP_Digest and returns the digest as lowercase hex, 64
// characters for SHA-256. ReadTar uses it as a short fingerprint of each entry's content, and
// ArchiveGen uses it for the blob digests an OCI layout names its files by.
std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  // Each byte becomes two hex digits with a leading zero, so a byte of 10 gives "0a", never "a".
  for (unsigned i = 0; i < len; ++i)
    hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Four seed archives for the mutator. The first is a plain directory and file. The second has
// link, device, old NUL and whiteout-name entries. The third has extension headers of each kind,
// plus a 130-character name that Add itself precedes with a PAX path record. The last is cut 512
// bytes short by Truncated, which drops the data block of "/abs" and leaves its header claiming
// one byte with no end blocks after it.
std::vector<std::string> TarSamples() {
  return {
      TarBuilder().Dir("etc").File("etc/hosts", "127.0.0.1 localhost\n").Build(),
      TarBuilder()
          .Symlink("bin/sh", "/bin/busybox")
          .Hardlink("bin/ls", "bin/sh")
          .Add("dev/null", '3', "")
          .Add("old", '\0', "data")
          .Add("d/.wh..wh..opq", '0', "")
          .Build(),
      TarBuilder()
          .Extended('x', TarBuilder::PaxRecord("path", "long/" + std::string(120, 'n')))
          .File("short", "x")
          .Extended('L', std::string(150, 'g') + std::string(1, '\0'))
          .File("g", "y")
          .Extended('K', "target")
          .Symlink("k", "t")
          .Add(std::string(130, 'p'), '0', "pax")
          .Build(),
      TarBuilder().Owner(1000, 1000).File("../escape", "x").File("/abs", "y").Truncated(),
  };
}

// Fragments the mutator may splice into tar bytes: header magic and version, octal fields of the
// widths the header uses, high bytes, type flags, a climbing path and a PAX record. The NUL is
// built with an explicit length because a view of the bare literal would stop at the NUL and be
// empty.
constexpr std::array<std::string_view, 14> kTarTokens = {std::string_view("\0", 1),
                                                         "ustar",
                                                         "00",
                                                         "0000777",
                                                         "00000001000",
                                                         "\x80",
                                                         "\xff",
                                                         "x",
                                                         "L",
                                                         "K",
                                                         "5",
                                                         "2",
                                                         "../",
                                                         "30 path=a\n"};

// One entry as ReadTar saw it. The defaulted == compares every field, so whole and chunked reads
// must agree on names, flags, sizes and content fingerprints.
struct Entry {
  std::string name;
  char flag;
  la_int64_t size;
  std::string data;
  bool operator==(const Entry&) const = default;
};

// Every entry and its data, then the reader's final error, if any.
std::pair<std::vector<Entry>, std::string> ReadTar(std::string bytes, Compression c,
                                                   std::size_t chunk) {
  // The layer hands out at most chunk bytes per Read, which is how callers choose whether headers
  // arrive whole or split across reads.
  MemoryLayer layer(std::move(bytes), c, chunk);
  TarStream tar(layer);
  std::vector<Entry> entries;
  std::string content;
  // Each error is prefixed with the stage that failed, so two reads compare equal only if they
  // stopped at the same step with the same message.
  if (auto opened = tar.Open(); !opened) return {entries, "open: " + opened.error().message()};
  for (;;) {
    auto e = tar.Next();
    if (!e) return {entries, "next: " + e.error().message()};
    // A null entry with no error is the clean end of the archive, reported as an empty error
    // string.
    if (*e == nullptr) return {entries, ""};
    // An entry can come back without a path, so null is turned into an empty name before the
    // string is built.
    const char* name = archive_entry_pathname(*e);
    Entry entry{name == nullptr ? "" : name, tar.TypeFlag().value_or('?'), archive_entry_size(*e),
                ""};
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int r = tar.DataBlock(&block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      // Codes below ARCHIVE_WARN are libarchive's failed and fatal results; warnings fall through
      // and their block is used. The partly read entry is kept, so a chunked read must fail inside
      // the same entry to match.
      if (r < ARCHIVE_WARN) {
        entries.push_back(entry);
        return {entries, "data: " + tar.LastError().message()};
      }
      // Blocks come in whatever pieces the library has at hand: the content counts, not them.
      const auto end = static_cast<std::size_t>(offset) + size;
      // Blocks before offset zero or ending past 16 MiB (1 << 24 = 16777216) are noted as text
      // instead of copied, so a mutated size or sparse offset cannot make the test allocate that
      // much. For example, a 512-byte block at offset 1073741824 is recorded as "[512 bytes at
      // 1073741824]".
      if (offset < 0 || end > (1U << 24)) {
        entry.data += fmt::format("[{} bytes at {}]", size, offset);
        continue;
      }
      // The buffer grows to the furthest end seen, with any gap left as zeros, so the same content
      // results however the library splits its blocks.
      if (content.size() < end) content.resize(end);
      std::memcpy(content.data() + offset, block, size);
    }
    // Notes from skipped blocks come first in data, then the hash of the assembled content.
    entry.data += Sha256(content);
    // Cleared so the next entry starts from an empty buffer.
    content.clear();
    entries.push_back(std::move(entry));
  }
}

// Renders a read for a failure message: one line per entry with quoted name and flag and only the
// first 24 characters of data, then the error, or "end" for a clean finish.
std::string Shown(const std::pair<std::vector<Entry>, std::string>& read) {
  std::string s;
  for (const auto& e : read.first)
    s += fmt::format("{} flag {} size {} data {}\n", Quote(e.name), Quote(std::string(1, e.flag)),
                     e.size, e.data.substr(0, 24));
  return s + (read.second.empty() ? "end" : read.second);
}

TEST(TarFuzz, SameEntriesInAnyChunking) {
  const auto samples = TarSamples();
  Fuzz(
      kSeed, [&](FuzzGen& g) { return g.Mutated(samples, kTarTokens); },
      [](const std::string& bytes) -> std::string {
        // The same bytes are read in 1 MiB chunks and in 7-byte chunks. 7 does not divide 512, so
        // most headers straddle two reads.
        const auto whole = ReadTar(bytes, Compression::kNone, 1 << 20);
        const auto pieces = ReadTar(bytes, Compression::kNone, 7);
        // Every entry needs at least one 512-byte header block, so a clean read of 1536 bytes can
        // list at most 3 entries. This is checked only when the read ended without error.
        if (whole.second.empty() && whole.first.size() > bytes.size() / 512)
          return "more entries than blocks";
        // Any difference in entries or final error between the two chunkings fails the input;
        // returning an empty string passes it.
        if (whole != pieces)
          return "read differently in 7-byte pieces:\n" + Shown(whole) + "\nagainst\n" +
                 Shown(pieces);
        return "";
      });
}

// Same comparison for gzip and zstd layers, read in 1 MiB and in 61-byte chunks so the
// decompressor's input is split too. The block-count check is left out because the input size is
// now the compressed size.
TEST(TarFuzz, CompressedLayers) {
  const auto samples = TarSamples();
  Fuzz(
      kSeed + 1,
      [&](FuzzGen& g) {
        const bool zstd = g.Chance(50);
        std::string packed =
            vesk::testing::Compress(g.Mutated(samples, kTarTokens), zstd ? "zstd" : "gzip");
        // The compressed bytes themselves changed now and then: a damaged download.
        if (g.Chance(30)) g.Mutate(packed);
        // The filter rides in the first character ('z' or 'g'), so the check, which gets only the
        // string, knows which decompressor to ask for.
        return std::string(zstd ? "z" : "g") + packed;
      },
      [](const std::string& input) -> std::string {
        const Compression c = input[0] == 'z' ? Compression::kZstd : Compression::kGzip;
        const auto whole = ReadTar(input.substr(1), c, 1 << 20);
        const auto pieces = ReadTar(input.substr(1), c, 61);
        if (whole != pieces)
          return "read differently in pieces:\n" + Shown(whole) + "\nagainst\n" + Shown(pieces);
        return "";
      });
}

// Image archives: the documents are changed first and then written with true digests, so that
// the changes reach the JSON readers; or the finished archive's bytes are changed.
class ArchiveGen {
 public:
  // Holds the generator by reference, so an ArchiveGen must not outlive the FuzzGen it was built
  // from; the test builds one per input.
  explicit ArchiveGen(FuzzGen& g) : g_(g) {}

  // Builds a one-layer image either as a docker-archive, where manifest.json names config and
  // layer by path, or as an OCI layout: index.json points to a nested index, that to a manifest,
  // and that to the config and layer blobs by digest. Documents are mutated before their digests
  // are taken, so the chain still resolves and the changes reach the JSON readers. Chance(25) then
  // sometimes mutates the finished bytes.
  std::string Make() {
    const std::string layer = TarBuilder().File("bin/app", "#!/bin/sh\n").Build();
    const std::string config = Doc({kConfigs.begin(), kConfigs.end()});
    std::string archive;
    if (g_.Chance(50)) {
      // Three manifest shapes: a normal one; one listing the same layer twice beside a stray
      // object; and one naming a config absent from the archive, with no layers.
      const std::string manifest =
          Doc({R"([{"Config":"config.json","RepoTags":["a:1"],"Layers":["l/layer.tar"]}])",
               R"([{"Config":"config.json","Layers":["l/layer.tar","l/layer.tar"]},{"x":1}])",
               R"([{"Config":"missing.json","Layers":[]}])"});
      archive = TarBuilder()
                    .File("manifest.json", manifest)
                    .File("config.json", config)
                    .Dir("l")
                    .File("l/layer.tar", layer)
                    .Build();
    } else {
      // Digests are "sha256:" plus the hex. The blob files are named by the hex alone, hence
      // substr(7), which drops the seven-character prefix.
      const std::string layerDigest = "sha256:" + Sha256(layer);
      const std::string configDigest = "sha256:" + Sha256(config);
      const std::string manifest = Doc({fmt::format(
          R"({{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
          R"("config":{{"digest":"{}","size":{}}},"layers":[{{"mediaType":)"
          R"("application/vnd.oci.image.layer.v1.tar","digest":"{}","size":{}}}]}})",
          configDigest, config.size(), layerDigest, layer.size())});
      // Taken after Doc may have mutated the manifest, so the blob name matches the bytes written
      // under it.
      const std::string manifestDigest = "sha256:" + Sha256(manifest);
      // The nested index offers the same manifest under two platforms, arm64 and amd64.
      const std::string inner = Doc({fmt::format(
          R"({{"manifests":[{{"digest":"{}","platform":{{"os":"linux","architecture":"arm64"}}}},)"
          R"({{"digest":"{}","platform":{{"os":"linux","architecture":"amd64"}}}}]}})",
          manifestDigest, manifestDigest)});
      const std::string innerDigest = "sha256:" + Sha256(inner);
      const std::string index =
          Doc({fmt::format(R"({{"schemaVersion":2,"manifests":[{{"mediaType":)"
                           R"("application/vnd.oci.image.index.v1+json","digest":"{}"}}]}})",
                           innerDigest)});
      archive = TarBuilder()
                    .File("oci-layout", R"({"imageLayoutVersion":"1.0.0"})")
                    .File("index.json", index)
                    .File("blobs/sha256/" + innerDigest.substr(7), inner)
                    .File("blobs/sha256/" + manifestDigest.substr(7), manifest)
                    .File("blobs/sha256/" + configDigest.substr(7), config)
                    .File("blobs/sha256/" + layerDigest.substr(7), layer)
                    .Build();
    }
    // These mutations hit the built tar bytes, so headers, digests and names can all break.
    if (g_.Chance(25)) g_.Mutate(archive, kTarTokens);
    return archive;
  }

 private:
  // Configs the start script is built from: a full one with an apostrophe in Env and a shell
  // substitution in Cmd; one with null lists; one with malformed Env items and a string Cmd; and
  // one with a null config. The first uses the raw-string delimiter j because its text holds a
  // closing parenthesis followed by a quote, which would end a plain raw literal.
  static constexpr std::array<std::string_view, 4> kConfigs = {
      R"({"architecture":"amd64","os":"linux","config":{"Env":["PATH=/bin","A=it's"],)"
      R"j("Entrypoint":["/bin/app"],"Cmd":["-x","$(id)"],"WorkingDir":"/srv"}})j",
      R"({"config":{"Env":null,"Entrypoint":null,"Cmd":null}})",
      R"({"config":{"Env":["NOEQUALS","=x","A="],"Cmd":"not a list"}})",
      R"({"rootfs":{"type":"layers"},"config":null})"};

  // Picks one sample and, when Chance(50) allows, applies one more than Below(3) token mutations
  // to it.
  std::string Doc(const std::vector<std::string>& samples) {
    std::string text = g_.Pick(samples);
    if (g_.Chance(50)) {
      for (std::size_t n = g_.Below(3) + 1; n > 0; --n)
        g_.Mutate(text, kJsonTokens);
    }
    return text;
  }

  // JSON fragments that break structure or types: brackets and punctuation, null, extreme and
  // negative numbers, an escaped NUL, and a raw 0xff byte that is never valid UTF-8. It also has
  // an empty digest and an emptied manifests list.
  static constexpr std::array<std::string_view, 16> kJsonTokens = {
      "\"", "{",  "}",    "[",       "]",    ",",    ":",           "null",
      "0",  "-1", "1e99", "\\u0000", "true", "\xff", "\"sha256:\"", "\"manifests\":[],"};

  FuzzGen& g_;
};

// Each archive is written to the same temporary file, opened and resolved, its config parsed and
// turned into a start script, and every layer read to the end. Errors anywhere are allowed as long
// as they carry a message. The only failures returned are a failed write and an error with an
// empty message.
TEST(ArchiveFuzz, DocumentsAndBytes) {
  vesk::testing::TempDir dir;
  const std::string path = dir.Join("image.tar");
  Fuzz(
      kSeed + 2, [](FuzzGen& g) { return ArchiveGen(g).Make(); },
      [&](const std::string& archive) -> std::string {
        if (auto written = files::Write(path, archive); !written)
          return "write: " + written.error().message();
        auto source = OpenArchive(path);
        if (!source) return source.error().message().empty() ? "an error without a message" : "";
        if (auto resolved = (*source)->Resolve(); !resolved)
          return resolved.error().message().empty() ? "an error without a message" : "";
        // A config that does not parse is skipped. StartScript's result is discarded, since only
        // that it runs without a crash is checked.
        if (auto config = ParseImageConfig((*source)->Config()); config) (void)StartScript(*config);
        // Layers that fail to open are skipped. The rest are drained 4096 bytes at a time until a
        // read fails or returns zero, and Finish is called either way with its result ignored.
        for (std::size_t i = 0; i < (*source)->LayerCount(); ++i) {
          auto layer = (*source)->OpenLayer(i);
          if (!layer) continue;
          std::vector<char> buf(4096);
          for (;;) {
            auto n = (*layer)->Read(buf);
            if (!n || *n == 0) break;
          }
          (void)(*layer)->Finish();
        }
        return "";
      },
      {.budget = std::chrono::milliseconds(1500), .maxIterations = 20000});
}

// Challenges written the way registries write them (quoted values with backslash escapes, or
// bare tokens) read back to the same scheme and parameters; any other header text gives some
// challenge without a crash or a hang.
TEST(ChallengeFuzz, WrittenChallengesReadBack) {
  // Characters a bare, unquoted parameter value may use, so a value built from them needs no
  // quoting or escaping in the header.
  static constexpr std::string_view kToken =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~+/:";
  // A random token of one more than Below(12) characters from kToken.
  const auto token = [](FuzzGen& g) {
    std::string t;
    for (std::size_t n = g.Below(12) + 1; n > 0; --n)
      t += kToken[g.Below(kToken.size())];
    return t;
  };
  // The generator writes the challenge it meant here and the check reads it, so each input must be
  // checked before the next one is generated.
  Challenge expected;  // of the last header made
  Fuzz(
      kSeed + 3,
      [&](FuzzGen& g) {
        // Schemes come in several cases while the expected one is lowercased, so "BEARER" must
        // read back as "bearer".
        std::string scheme = g.Pick({"Bearer", "Basic", "bearer", "BEARER", "Digest"});
        Challenge c{scheme, {}};
        for (auto& ch : c.scheme)
          ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string header = scheme;
        for (std::size_t n = g.Below(5); n > 0; --n) {
          // Keys may be mixed case or random tokens and are expected under their lowercase form.
          // If a key repeats, the map keeps the later value, so realm=a followed by realm=b must
          // read back as realm b.
          const std::string key =
              g.Chance(50) ? g.Pick({"realm", "Service", "scope", "error"}) : token(g);
          std::string lower = key;
          for (auto& ch : lower)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          // A space separates the scheme from the first parameter; then one of three comma
          // spacings separates the rest.
          header += c.params.empty() ? " " : g.Pick({",", ", ", " ,  "});
          if (g.Chance(30)) {
            const std::string value = token(g);
            header += key + "=" + value;
            c.params[lower] = value;
          } else {
            // Quoted values mix backslashes, quotes, commas, equals signs and spaces. Each quote
            // or backslash gets a backslash before it, so the value a"b is written as "a\"b" and
            // must read back as a"b.
            const std::string value = g.Bytes(24, "\\\",= abc");
            header += key + "=\"";
            for (const char ch : value) {
              if (ch == '"' || ch == '\\') header += '\\';
              header += ch;
            }
            header += '"';
            c.params[lower] = value;
          }
        }
        expected = c;
        // Some headers are bent by inserted special characters and marked with '?', for which any
        // parsed result passes. '=' marks headers that must read back exactly.
        if (g.Chance(20)) {
          std::string bent = header;
          g.Mutate(bent, std::array<std::string_view, 5>{"\"", "\\", ",", "=", " "});
          return "?" + bent;
        }
        return "=" + header;
      },
      [&](const std::string& input) -> std::string {
        // Parsing happens before the marker is checked, so bent headers still run through the
        // parser.
        const Challenge got = ParseChallenge(std::string_view(input).substr(1));
        if (input[0] != '=') return "";
        const Challenge& want = expected;
        if (got.scheme != want.scheme) return "scheme " + Quote(got.scheme);
        if (got.params != want.params) {
          std::string shown;
          for (const auto& [k, v] : got.params)
            shown += " " + Quote(k) + "=" + Quote(v);
          return "parameters read back as" + shown;
        }
        return "";
      });
}

}  // namespace
}  // namespace vesk::api
