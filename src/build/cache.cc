/*
 * Keeps the step cache on disk, together with a process-wide count of which entries running builds
 * hold. Each entry is a directory named by its key, holding tree, config.json, bytes and used.
 * StoreStep builds an entry under a .tmp name and renames it into place, and Bound then drops the
 * least recently used entries that are not held until the byte total fits. LookupStep marks an
 * entry used and held, and ReleaseStep lets it go; each public call that reads or changes entries
 * runs under CacheLock.
 */
#include "build/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "util/files.h"
#include "util/process.h"
#include "util/sha256.h"

namespace vesk::build {
namespace {

// 4 << 30 bytes, which is 4 GiB.
constexpr std::uint64_t kDefaultMaxBytes = 4ULL << 30;

std::string CacheDir() {
  return std::string(kBuildDir) + "/cache";
}

std::mutex& CacheLock() {
  static std::mutex lock;
  return lock;
}

// Entries that running builds have taken, with how many hold each; under CacheLock.
std::map<std::string, int>& Held() {
  static std::map<std::string, int> held;
  return held;
}

// Text that is not wholly a decimal number, such as "2G", falls back to the default; "0" is
// accepted as a bound of zero bytes.
std::uint64_t MaxBytes() {
  const char* v = std::getenv("VESK_BUILD_CACHE_MAX_BYTES");
  if (v == nullptr || *v == '\0') return kDefaultMaxBytes;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  return end != nullptr && *end == '\0' ? n : kDefaultMaxBytes;
}

// nftw's callback takes no user pointer, so the sum lives in a per-thread global that TreeBytes
// resets.
thread_local std::uint64_t g_tree_bytes = 0;
int CountFile(const char*, const struct stat* st, int type, FTW*) {
  // Only regular files count, by their size; directories and symbolic links add nothing, and
  // FTW_PHYS keeps the walk from following links.
  if (type == FTW_F) g_tree_bytes += static_cast<std::uint64_t>(st->st_size);
  return 0;
}

std::uint64_t TreeBytes(const std::string& tree) {
  g_tree_bytes = 0;
  (void)nftw(tree.c_str(), CountFile, 32, FTW_PHYS);
  return g_tree_bytes;
}

struct Entry {
  std::string key;
  std::uint64_t used = 0;  // when it was kept or last taken, in ns: file times can be too coarse
  std::uint64_t bytes = 0;
};

// Strictly increasing, so that entries kept in one tick still have an order.
std::string UseStamp() {
  // Read and advanced under CacheLock, by LookupStep and StoreStep.
  static std::uint64_t last = 0;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Two calls in the same nanosecond get now and now+1, and a clock set back still yields last+1.
  last = std::max(last + 1, static_cast<std::uint64_t>(now.tv_sec) * 1000000000 +
                                static_cast<std::uint64_t>(now.tv_nsec));
  return std::to_string(last);
}

std::vector<Entry> Entries() {
  std::vector<Entry> out;
  DIR* d = opendir(CacheDir().c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    // A .tmp directory is an entry still being written or one left by a failed store, never a
    // usable entry.
    if (n == "." || n == ".." || n.ends_with(".tmp")) continue;
    const std::string dir = CacheDir() + "/" + n;
    // A missing bytes or used file counts as 0, which sorts the entry as oldest.
    const std::string size = files::Read(dir + "/bytes").value_or("0");
    const std::string used = files::Read(dir + "/used").value_or("0");
    out.push_back(
        {n, std::strtoull(used.c_str(), nullptr, 10), std::strtoull(size.c_str(), nullptr, 10)});
  }
  closedir(d);
  // Oldest use first, the order in which Bound drops entries.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.used < b.used; });
  return out;
}

void Bound() {
  std::vector<Entry> entries = Entries();
  std::uint64_t total = 0;
  for (const auto& e : entries)
    total += e.bytes;
  const std::uint64_t max = MaxBytes();
  // With a bound of 10 and entries of 4, 5 and 6 bytes, oldest first, and the 5 held: the 4 goes
  // (total 15 to 11), the 5 is skipped, and the 6 goes (total to 5).
  for (const auto& e : entries) {
    if (total <= max) break;
    if (Held().contains(e.key)) continue;
    IgnoreError(files::RemoveAll(CacheDir() + "/" + e.key), "a cache entry left stays unused");
    // min keeps the sum from wrapping below zero if the recorded sizes disagree.
    total -= std::min(total, e.bytes);
  }
}

}  // namespace

std::string StepKey(std::string_view parent, std::string_view step) {
  Sha256 h;
  h.Update(parent);
  // The newline separates parent and step in the hashed text.
  h.Update("\n");
  h.Update(step);
  return h.HexDigest();
}

Status LinkTree(const std::string& from, const std::string& to) {
  process::Command cmd;
  // -a keeps owners, modes and times, -l makes hard links instead of copies, and -- stops a path
  // from being read as an option.
  cmd.argv = {"cp", "-a", "-l", "--", from, to};
  cmd.capture = process::Capture::kCombined;
  auto done = process::Run(cmd);
  if (!done) return Fail(done.error());
  if (!done->ok()) return Fail(Errorf("cp {} {}: {}", from, to, done->out));
  return {};
}

std::optional<CacheHit> LookupStep(const std::string& key) {
  std::lock_guard held(CacheLock());
  const std::string dir = CacheDir() + "/" + key;
  struct stat st {};
  // A hit needs both the tree and a configuration that decodes; anything less counts as a miss.
  if (stat((dir + "/tree").c_str(), &st) != 0) return std::nullopt;
  auto text = files::Read(dir + "/config.json");
  if (!text) return std::nullopt;
  auto config = DecodeConfig(*text);
  if (!config) return std::nullopt;
  IgnoreError(files::Write(dir + "/used", UseStamp()), "an entry not renewed goes sooner");
  // The hold is counted, so two builds taking the same key each need their own ReleaseStep.
  ++Held()[key];
  return CacheHit{dir + "/tree", *config};
}

void ReleaseStep(const std::string& key) {
  std::lock_guard held(CacheLock());
  const auto it = Held().find(key);
  // A key that is not held is ignored.
  if (it != Held().end() && --it->second == 0) Held().erase(it);
}

void StoreStep(const std::string& key, const std::string& tree, const Config& config) {
  std::lock_guard held(CacheLock());
  const std::string dir = CacheDir() + "/" + key;
  const std::string tmp = dir + ".tmp";
  if (!files::MkdirPrivate(kBuildDir) || !files::MkdirAll(CacheDir())) return;
  IgnoreError(files::RemoveAll(tmp), "made again below");
  // If any step fails, the old entry is left untouched, the .tmp is removed and the step simply
  // stays uncached.
  if (!files::MkdirAll(tmp) || !LinkTree(tree, tmp + "/tree") ||
      !files::Write(tmp + "/config.json", EncodeConfig(config)) ||
      !files::Write(tmp + "/bytes", std::to_string(TreeBytes(tree))) ||
      !files::Write(tmp + "/used", UseStamp())) {
    IgnoreError(files::RemoveAll(tmp), "a step not kept is built again");
    return;
  }
  // The old entry goes first because rename cannot replace a non-empty directory.
  IgnoreError(files::RemoveAll(dir), "replaced by the new entry");
  if (std::rename(tmp.c_str(), dir.c_str()) != 0) {
    IgnoreError(files::RemoveAll(tmp), "a step not kept is built again");
    return;
  }
  Bound();
}

Result<std::size_t> PruneCache() {
  std::lock_guard held(CacheLock());
  std::size_t n = 0;
  for (const auto& e : Entries()) {
    if (auto removed = files::RemoveAll(CacheDir() + "/" + e.key); !removed) {
      return Fail(removed.error());
    }
    ++n;
  }
  return n;
}

}  // namespace vesk::build
