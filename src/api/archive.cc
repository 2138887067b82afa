/*
 * Opens an image archive given by absolute path, either a plain tar file or a directory, and
 * serves its config and layers as an ImportSource. OpenArchive opens the path as the asking peer
 * and wraps it in TarFiles, which indexes the tar's regular files and links from one pass over its
 * headers, or in DirFiles, which opens each name beneath the directory with openat2.
 * ArchiveSource::Resolve must run before Config, LayerCount or OpenLayer: it reads manifest.json
 * (docker-archive) or walks index.json (OCI layout), fills the layer list and keeps the config's
 * exact text. OpenLayer hands out a RegionLayer that streams one file's bytes, detects gzip or
 * zstd from its first bytes and, where a digest is known, checks it in Finish.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <vector>

#include "api/safepath.h"
#include "api/source.h"
#include "util/fd.h"
#include "util/io.h"
#include "util/jsondecode.h"
#include "util/path.h"
#include "util/quote.h"
#include "util/sha256.h"

namespace vesk::api {
namespace {

// Manifests, indexes and configurations are small; anything larger is not one.
constexpr off_t kMaxJson = 4 * 1024 * 1024;
// Oci reads at most this many blobs while descending, so index.json may lead through at most three
// nested indexes before the fourth blob has to be an image manifest.
constexpr std::size_t kMaxDepth = 4;

// A chosen descriptor with either of these media types is followed as another index rather than
// read as an image manifest.
constexpr std::string_view kOciIndex = "application/vnd.oci.image.index.v1+json";
constexpr std::string_view kDockerList =
    "application/vnd.docker.distribution.manifest.list.v2+json";

// A file of the archive: a stretch of an open file.
struct Region {
  // Shared so that every Region TarFiles hands out keeps the one tar descriptor open for as long
  // as any layer stream still reads from it.
  std::shared_ptr<Fd> fd;
  // Offset of the file's data within fd and its length; DirFiles always gives offset 0 and the
  // whole file's size.
  off_t offset = 0;
  off_t size = 0;
};

// Lookup of archive members by name, the same for a tar file and a directory, so ArchiveSource
// never needs to know which form it reads.
class Files {
 public:
  virtual ~Files() = default;
  /// The file by its name inside the archive; errors name the archive.
  virtual Result<Region> Find(const std::string& name) const = 0;
  // Existence only, used by Resolve to tell docker-archive from OCI layout; true here does not
  // promise that Find will succeed.
  virtual bool Has(const std::string& name) const = 0;
};

// The regular files of a plain tar, found once by reading its headers and skipping the data.
class TarFiles final : public Files {
 public:
  // fd must be a regular file open for reading. A compressed tar has no byte offsets into its
  // members' data, so gzip (1f 8b) and zstd (28 b5 2f fd) starts are refused before libarchive
  // sees the file.
  static Result<std::unique_ptr<TarFiles>> Index(const std::string& path, std::shared_ptr<Fd> fd) {
    auto files = std::unique_ptr<TarFiles>(new TarFiles(path, fd));
    unsigned char magic[4] = {};
    if (pread(fd->get(), magic, sizeof magic, 0) == sizeof magic &&
        ((magic[0] == 0x1f && magic[1] == 0x8b) ||
         (magic[0] == 0x28 && magic[1] == 0xb5 && magic[2] == 0x2f && magic[3] == 0xfd))) {
      return Fail(Errorf("{} is compressed: an image archive is a plain tar", path));
    }
    archive* a = archive_read_new();
    if (a == nullptr) return Fail(Error("archive: out of memory"));
    archive_read_support_format_tar(a);
    // libarchive reads through its own duplicate, closed after the pass; every later read uses
    // pread at explicit offsets, so the file position it leaves behind on the shared open file
    // does not matter.
    const int dup = fcntl(fd->get(), F_DUPFD_CLOEXEC, 0);
    // A lambda, so archive_read_free and close(dup) run after every return path of the header
    // loop.
    Status st = [&]() -> Status {
      if (dup < 0 || archive_read_open_fd(a, dup, 64 * 1024) != ARCHIVE_OK) {
        return Fail(Errorf("{} is not an image archive: {}", path, ErrorText(a)));
      }
      for (;;) {
        archive_entry* e = nullptr;
        const int r = archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF) return {};
        // Warnings are tolerated; a worse result before any regular file was indexed is reported
        // as a file that is not an image archive, and after that as a read error.
        if (r < ARCHIVE_WARN) {
          if (files->names_.empty()) {
            return Fail(Errorf("{} is not an image archive: {}", path, ErrorText(a)));
          }
          return Fail(Errorf("read {}: {}", path, ErrorText(a)));
        }
        const char* name = archive_entry_pathname(e);
        // Sparse entries are skipped because their stored bytes are not the file's contents laid
        // out in one stretch, which a Region needs.
        if (name != nullptr && archive_entry_filetype(e) == AE_IFREG &&
            archive_entry_sparse_count(e) == 0) {
          // The filter's byte count right after a header is taken as where this entry's data
          // starts. A name that appears twice keeps the later entry's region, since the map slot
          // is overwritten.
          files->names_[path::Clean(name)] = {archive_filter_bytes(a, 0), archive_entry_size(e)};
        }
        // Some writers keep the old layer names as links to the blobs.
        const char* target = archive_entry_symlink(e);
        // A link's target is taken relative to the link's own directory: link abc/layer.tar with
        // target ../blobs/x is stored as path::Join("abc", "../blobs/x").
        if (name != nullptr && target != nullptr && archive_entry_filetype(e) == AE_IFLNK) {
          const std::string clean = path::Clean(name);
          const auto slash = clean.rfind('/');
          const std::string dir = slash == std::string::npos ? "" : clean.substr(0, slash);
          files->links_[clean] = path::Join(dir, target);
        }
        // Only headers are needed, so each entry's data is skipped instead of read.
        archive_read_data_skip(a);
      }
    }();
    archive_read_free(a);
    if (dup >= 0) close(dup);
    if (!st) return Fail(st.error());
    // Every member must end within the file's size: with offset 1536 and size 1000 in a 2000-byte
    // file the archive is refused now, instead of a layer read hitting end of file later.
    struct stat sb {};
    if (fstat(fd->get(), &sb) != 0) return Fail(SysError("stat", path, errno));
    for (const auto& [name, at] : files->names_) {
      if (at.first + at.second > sb.st_size)
        return Fail(Errorf("read {}: truncated archive", path));
    }
    return files;
  }

  // A regular-file entry wins over a link of the same name; a link is followed one step only, so a
  // link whose target is itself only a link is not found.
  Result<Region> Find(const std::string& name) const override {
    auto it = names_.find(path::Clean(name));
    if (const auto link = links_.find(path::Clean(name));
        it == names_.end() && link != links_.end()) {
      it = names_.find(link->second);
    }
    if (it == names_.end()) return Fail(Errorf("{}: no {} in the archive", path_, Quote(name)));
    return Region{fd_, it->second.first, it->second.second};
  }
  // True for a link even when its target is absent, in which case Find still fails.
  bool Has(const std::string& name) const override {
    return names_.contains(path::Clean(name)) || links_.contains(path::Clean(name));
  }

 private:
  // Private: a TarFiles exists only through Index, so its maps are always filled and checked
  // against the file's size.
  TarFiles(std::string path, std::shared_ptr<Fd> fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  static std::string ErrorText(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unreadable";
  }

  std::string path_;
  std::shared_ptr<Fd> fd_;
  // Cleaned member name to (data offset, size) for regular files; links_ maps a cleaned link name
  // to its target joined onto the link's directory.
  std::map<std::string, std::pair<off_t, off_t>> names_;
  std::map<std::string, std::string> links_;
};

// The files of a directory, each opened beneath it: names from the archive's own manifests
// cannot lead out of it.
class DirFiles final : public Files {
 public:
  // peer is kept because Find opens every file as that peer, like the directory itself was opened.
  DirFiles(std::string path, Fd dir, system::Peer peer)
      : path_(std::move(path)), dir_(std::move(dir)), peer_(std::move(peer)) {}

  Result<Region> Find(const std::string& name) const override {
    auto rel = archiveRelPath(name);
    if (!rel) return Fail(rel.error());
    open_how how{};
    // Without blocking: a FIFO would wait for a writer for ever, holding the image's lock.
    how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // RESOLVE_BENEATH makes the kernel refuse any lookup, through ".." or a symlink, that would
    // leave dir_; RESOLVE_NO_MAGICLINKS refuses /proc-style links that point at arbitrary open
    // files.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    auto opened = system::AsPeer(peer_, [&]() -> Result<int> {
      const long fd = syscall(SYS_openat2, dir_.get(), rel->c_str(), &how, sizeof how);
      if (fd < 0) return Fail(SysError("open", path_ + "/" + *rel, errno));
      return static_cast<int>(fd);
    });
    if (!opened) return Fail(opened.error());
    const int fd = *opened;
    // Owned at once so the descriptor is closed on the not-a-regular-file return below.
    auto owned = std::make_shared<Fd>(static_cast<int>(fd));
    struct stat st {};
    // Directories, devices, sockets and FIFOs are refused only after opening, by the type of the
    // object actually opened.
    if (fstat(owned->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return Fail(Errorf("{}/{} is not a regular file", path_, *rel));
    }
    return Region{owned, 0, st.st_size};
  }
  // Runs as the calling process, not as peer_, and does not follow a final symlink; it tests
  // existence only.
  bool Has(const std::string& name) const override {
    const std::string n = path::Clean(name);
    return faccessat(dir_.get(), n.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
  }

 private:
  std::string path_;
  Fd dir_;
  system::Peer peer_;
};

// Reads a whole region into memory; the 4 MiB limit is checked before allocating. Short reads
// continue at the next offset, and a zero read before size bytes means the file shrank.
Result<std::string> ReadRegion(const Region& r, const std::string& shown) {
  if (r.size > kMaxJson) return Fail(Errorf("{}: larger than {} bytes", shown, kMaxJson));
  std::string out(static_cast<std::size_t>(r.size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = io::PRead(r.fd->get(), out.data() + done, out.size() - done,
                                r.offset + static_cast<off_t>(done));
    if (n < 0) return Fail(SysError("read", shown, errno));
    if (n == 0) return Fail(Errorf("read {}: unexpected end of file", shown));
    done += static_cast<std::size_t>(n);
  }
  return out;
}

// Produces the same "sha256:<hex>" form that descriptors carry and ValidDigest accepts, so the two
// compare as strings.
std::string DigestOf(std::string_view data) {
  return "sha256:" + Sha256Hex(data);
}

// A layer read from its region, its compression told by its first bytes, its digest checked
// when the archive names one.
class RegionLayer final : public LayerStream {
 public:
  // A region shorter than four bytes or one whose first bytes cannot be read stays kNone. The
  // hasher exists only when a digest is given, so docker-archive layers are never hashed.
  RegionLayer(Region r, std::string shown, std::string digest)
      : r_(std::move(r)), shown_(std::move(shown)), digest_(std::move(digest)) {
    unsigned char m[4] = {};
    if (r_.size >= 4 && pread(r_.fd->get(), m, sizeof m, r_.offset) == sizeof m) {
      if (m[0] == 0x1f && m[1] == 0x8b) compression_ = Compression::kGzip;
      if (m[0] == 0x28 && m[1] == 0xb5 && m[2] == 0x2f && m[3] == 0xfd) {
        compression_ = Compression::kZstd;
      }
    }
    if (!digest_.empty()) sum_.emplace();
  }
  RegionLayer(const RegionLayer&) = delete;
  RegionLayer& operator=(const RegionLayer&) = delete;

  // Never reads past r_.size even when the file goes on, as a tar member is followed by other
  // data; returns 0 at the region's end, and hashes each byte it returns.
  Result<std::size_t> Read(std::span<char> buf) override {
    const off_t left = r_.size - pos_;
    const std::size_t want = std::min<std::size_t>(buf.size(), static_cast<std::size_t>(left));
    if (want == 0) return std::size_t{0};
    const ssize_t n = io::PRead(r_.fd->get(), buf.data(), want, r_.offset + pos_);
    if (n < 0) return Fail(SysError("read", shown_, errno));
    if (n == 0) return Fail(Errorf("read {}: unexpected end of file", shown_));
    pos_ += n;
    if (sum_) sum_->Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    return static_cast<std::size_t>(n);
  }

  // Drains what the caller left unread so the digest covers the whole blob, for example trailing
  // bytes a decompressor never asked for; without a digest nothing more is read.
  Status Finish() override {
    if (!sum_) return {};
    std::vector<char> rest(256 * 1024);
    for (;;) {
      auto n = Read(rest);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
    }
    const std::string got = "sha256:" + sum_->HexDigest();
    if (got != digest_) return Fail(Errorf("blob {}: digest mismatch (got {})", digest_, got));
    return {};
  }

  Compression compression() const override { return compression_; }

 private:
  Region r_;
  std::string shown_;
  std::string digest_;
  Compression compression_ = Compression::kNone;
  std::optional<Sha256> sum_;  // only when the archive names a digest
  off_t pos_ = 0;
};

// Only sha256 is accepted: "sha256:" and 64 lowercase hex digits, 71 characters in all. This also
// makes BlobName's substr(7) valid and keeps the blob name to a single component with no '/' or
// "..".
bool ValidDigest(const std::string& d) {
  return d.size() == 7 + 64 && d.starts_with("sha256:") &&
         d.find_first_not_of("0123456789abcdef", 7) == std::string::npos;
}

// Returns an empty string for a non-object, a missing key or a non-string value, so callers test
// emptiness alone.
std::string StringAt(const json::Value& v, const char* key) {
  if (!v.is_object()) return {};
  const auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// name is the member OpenLayer opens; digest is empty for docker-archive layers, whose hash is
// then not checked.
struct Layer {
  std::string name;
  std::string digest;  // empty when the archive names none
};

class ArchiveSource final : public ImportSource {
 public:
  ArchiveSource(std::string path, std::unique_ptr<Files> files)
      : path_(std::move(path)), files_(std::move(files)) {}

  // When both manifest.json and index.json are present, docker-archive is read.
  Status Resolve() override {
    // A docker-archive names its layers in manifest.json; newer writers add an OCI layout
    // beside it, which names the same layers.
    if (files_->Has("manifest.json")) return Docker();
    if (files_->Has("index.json")) return Oci();
    return Fail(
        Errorf("{} is not an image archive: it holds neither manifest.json (docker-archive) nor "
               "index.json (OCI layout)",
               path_));
  }
  const std::string& Config() const override { return config_; }
  std::size_t LayerCount() const override { return layers_.size(); }
  // Requires a successful Resolve and i below LayerCount().
  Result<std::unique_ptr<LayerStream>> OpenLayer(std::size_t i) override {
    auto region = files_->Find(layers_[i].name);
    if (!region) return Fail(region.error());
    return std::unique_ptr<LayerStream>(
        new RegionLayer(std::move(*region), path_ + ": " + layers_[i].name, layers_[i].digest));
  }

 private:
  // The digest is checked over the raw bytes before parsing. Every document other than
  // manifest.json and index.json leaves its text in raw_, so after the config is read raw_ holds
  // its bytes as stored rather than a re-serialization.
  Result<json::Value> Json(const std::string& name, const std::string& digest = "") {
    auto region = files_->Find(name);
    if (!region) return Fail(region.error());
    auto text = ReadRegion(*region, path_ + ": " + name);
    if (!text) return Fail(text.error());
    if (!digest.empty() && DigestOf(*text) != digest) {
      return Fail(Errorf("{}: {} does not match its digest", path_, name));
    }
    auto value = json::Parse(*text);
    if (!value) return Fail(Errorf("{}: {} is not JSON", path_, name));
    if (name != "manifest.json" && name != "index.json") raw_ = std::move(*text);
    return value;
  }

  // Only the first image in manifest.json is used; its Config and Layers are member names, with no
  // digests to check.
  Status Docker() {
    auto manifest = Json("manifest.json");
    if (!manifest) return Fail(manifest.error());
    if (!manifest->is_array() || manifest->empty() || !(*manifest)[0].is_object()) {
      return Fail(Errorf("{}: manifest.json lists no image", path_));
    }
    const json::Value& image = (*manifest)[0];
    const std::string config = StringAt(image, "Config");
    if (config.empty()) return Fail(Errorf("{}: manifest.json names no Config", path_));
    if (!image.contains("Layers") || !image["Layers"].is_array()) {
      return Fail(Errorf("{}: manifest.json names no Layers", path_));
    }
    for (const auto& l : image["Layers"]) {
      if (!l.is_string()) return Fail(Errorf("{}: manifest.json has a bad layer name", path_));
      layers_.push_back({l.get<std::string>(), ""});
    }
    // The config is read last so that raw_ holds its text when it is copied on the next line.
    if (auto c = Json(config); !c) return Fail(c.error());
    config_ = raw_;
    return {};
  }

  static std::string BlobName(const std::string& digest) {
    return "blobs/sha256/" + digest.substr(7);
  }

  // The digest is validated before it becomes a file name, so a descriptor can only name a file
  // directly under blobs/sha256.
  Result<json::Value> Blob(const json::Value& desc) {
    const std::string digest = StringAt(desc, "digest");
    if (!ValidDigest(digest)) {
      return Fail(Errorf("{}: unsupported digest {}", path_, Quote(digest)));
    }
    return Json(BlobName(digest), digest);
  }

  // The descriptor for linux/amd64 among an index's manifests; an entry without a platform
  // counts when it is the only one.
  Result<json::Value> Pick(const json::Value& index) {
    // First pass: the first object entry whose platform says linux and amd64.
    if (!index.is_object() || !index.contains("manifests") || !index["manifests"].is_array() ||
        index["manifests"].empty()) {
      return Fail(Errorf("{}: the index lists no image", path_));
    }
    const auto& list = index["manifests"];
    for (const auto& m : list) {
      if (!m.is_object() || !m.contains("platform") || !m["platform"].is_object()) continue;
      const auto& p = m["platform"];
      if (StringAt(p, "os") == "linux" && StringAt(p, "architecture") == "amd64") return m;
    }
    // Fallback: the first object entry with no "platform" key at all, whatever its position; an
    // entry whose platform names another system is never taken.
    for (const auto& m : list) {
      if (m.is_object() && !m.contains("platform")) return m;
    }
    return Fail(Errorf("{}: no linux/amd64 image in the index", path_));
  }

  // Walks down from index.json: each round picks a descriptor, reads and digest-checks its blob,
  // and either descends into it as an index (by the descriptor's mediaType or by the blob having
  // "manifests") or reads it as the image manifest.
  Status Oci() {
    auto top = Json("index.json");
    if (!top) return Fail(top.error());
    json::Value index = std::move(*top);
    for (std::size_t depth = 0; depth < kMaxDepth; ++depth) {
      auto chosen = Pick(index);
      if (!chosen) return Fail(chosen.error());
      auto doc = Blob(*chosen);
      if (!doc) return Fail(doc.error());
      const std::string type = StringAt(*chosen, "mediaType");
      if (type == kOciIndex || type == kDockerList ||
          (doc->is_object() && doc->contains("manifests"))) {
        index = std::move(*doc);
        continue;
      }
      return Manifest(*doc);
    }
    return Fail(Errorf("{}: indexes nested too deep", path_));
  }

  // Every layer digest must be valid before any is accepted into the list; the layer names are
  // blob paths whose digests are checked when streamed. The config blob is read last, so raw_ is
  // its text.
  Status Manifest(const json::Value& manifest) {
    if (!manifest.is_object() || !manifest.contains("config") || !manifest.contains("layers") ||
        !manifest["layers"].is_array()) {
      return Fail(Errorf("{}: the manifest has no config or no layer list", path_));
    }
    for (const auto& l : manifest["layers"]) {
      const std::string digest = StringAt(l, "digest");
      if (!ValidDigest(digest)) {
        return Fail(Errorf("{}: unsupported digest {}", path_, Quote(digest)));
      }
      layers_.push_back({BlobName(digest), digest});
    }
    if (auto c = Blob(manifest["config"]); !c) return Fail(c.error());
    config_ = raw_;
    return {};
  }

  std::string path_;
  std::unique_ptr<Files> files_;
  std::string config_;
  // Overwritten by each JSON document except manifest.json and index.json; read right after the
  // config has been loaded.
  std::string raw_;  // the text of the last JSON document read
  std::vector<Layer> layers_;
};

}  // namespace

// The path must be absolute.
Result<std::unique_ptr<ImportSource>> OpenArchive(const std::string& path,
                                                  const system::Peer& peer) {
  if (!path.starts_with('/')) return Fail(Errorf("archive path {} is not absolute", Quote(path)));
  // Opened as the asking user, so an archive is only what he may read himself; without blocking
  // (a FIFO would wait for a writer for ever) and then only a file or a directory is read.
  auto opened = system::AsPeer(peer, [&]() -> Result<Fd> {
    Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return Fail(SysError("open", path, errno));
    return fd;
  });
  if (!opened) return Fail(opened.error());
  Fd fd = std::move(*opened);
  struct stat st {};
  // The type is taken from the opened descriptor, not the path, so it is the object actually
  // opened that is judged.
  if (fstat(fd.get(), &st) != 0) return Fail(SysError("stat", path, errno));
  std::unique_ptr<Files> files;
  // A directory stays open as the base of DirFiles's openat2 calls; a regular file's descriptor
  // becomes shared because every Region holds it.
  if (S_ISDIR(st.st_mode)) {
    files = std::make_unique<DirFiles>(path, std::move(fd), peer);
  } else if (S_ISREG(st.st_mode)) {
    auto tar = TarFiles::Index(path, std::make_shared<Fd>(std::move(fd)));
    if (!tar) return Fail(tar.error());
    files = std::move(*tar);
  } else {
    return Fail(Errorf("{} is not an image archive: not a file or directory", path));
  }
  return std::unique_ptr<ImportSource>(new ArchiveSource(path, std::move(files)));
}

}  // namespace vesk::api
