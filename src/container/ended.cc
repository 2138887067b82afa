/*
 * Keeps copies of an ended container's logs and record under kEndedDir/<ID> and answers lookups
 * over them. RetainLogs waits briefly for the log writer, links or copies output.log and
 * daemon.log, writes container.json last, and then prunes per project and in total. ListRetained
 * reads every directory holding a decodable record, dates it by the record file's modification
 * time and sorts newest first; ListEnded, FindEnded and PreviousLogs build on it. HowItEnded reads
 * the ending from the copied daemon.log. One process-wide mutex serialises retention, listing and
 * removal.
 */
#include "container/ended.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "container/commands.h"
#include "container/record.h"
#include "resources/log.h"
#include "resources/log_reader.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/quote.h"

namespace vesk::container {
namespace {

// How long a retention waits for the output writer of the ended container.
constexpr std::chrono::milliseconds kWriterWait{3000};

// A function-local static, so the one mutex exists from its first use whatever the order of static
// initialisation.
std::mutex& EndedLock() {
  static std::mutex mu;
  return mu;
}

struct Retained {
  Container record;
  std::string dir;
  timespec when{};  // when it was retained
};

// Newest first by time; equal times fall back to a descending ID so that the order is total.
bool Newer(const Retained& a, const Retained& b) {
  if (a.when.tv_sec != b.when.tv_sec) return a.when.tv_sec > b.when.tv_sec;
  if (a.when.tv_nsec != b.when.tv_nsec) return a.when.tv_nsec > b.when.tv_nsec;
  return a.record.ID > b.record.ID;
}

// Every retained container, newest first.
std::vector<Retained> ListRetained() {
  std::vector<Retained> all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(kEndedDir, ec)) {
    const std::string dir = entry.path().string();
    const std::string file = dir + "/container.json";
    auto text = files::Read(file);
    if (!text) continue;
    auto record = DecodeRecord(*text);
    struct stat st {};
    // A directory whose record is missing or undecodable is skipped, so a retention still in
    // progress, with no container.json yet, is not listed.
    if (!record || stat(file.c_str(), &st) != 0) continue;
    all.push_back({std::move(*record), dir, st.st_mtim});
  }
  std::sort(all.begin(), all.end(), Newer);
  return all;
}

// The last kEndedFileCap bytes of src and its older part, from the first whole line on.
Status CopyTail(const std::string& src, const std::string& dst) {
  auto log = resources::LogReader::Open(src);
  if (!log) return Fail(log.error());
  const off_t end = log->End();
  // Starts at most kEndedFileCap bytes before the end, but never before what the reader reports as
  // its beginning: with a cap of 1000, an end of 5000 and a beginning of 0, reading starts at
  // 4000.
  off_t offset = std::max<off_t>(log->Begin(), end - kEndedFileCap);
  std::string buf(static_cast<std::size_t>(end - offset), '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = log->Read(buf.data() + got, buf.size() - got, offset);
    if (n < 0) return Fail(SysError("read", src, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  const std::size_t nl = buf.find('\n');
  // Everything up to and including the first newline is dropped, so the copy starts at a line
  // boundary; a tail without any newline is kept whole.
  if (nl != std::string::npos) buf.erase(0, nl + 1);
  return files::Write(dst, buf);
}

void Keep(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (stat(src.c_str(), &st) != 0) return;
  // A large log, or one with a rotated ".1" part, gets a tail copy; otherwise a hard link shares
  // the file, and a full byte copy is the fallback when linking fails.
  if (st.st_size > kEndedFileCap || files::Exists(src + ".1")) {
    IgnoreError(CopyTail(src, dst), "keeping old logs is best effort");
    return;
  }
  if (link(src.c_str(), dst.c_str()) == 0) return;
  if (auto text = files::Read(src))
    IgnoreError(files::Write(dst, *text), "keeping old logs is best effort");
}

// Drops the oldest beyond the bounds, per project and in all.
void Prune() {
  std::map<std::string, int> per_project;
  int total = 0;
  for (const Retained& r : ListRetained()) {
    const int n = ++per_project[r.record.CmdPath];
    // Entries come newest first, so the counters reach the older ones last: with a per-project cap
    // of 3, a project's fourth entry goes. Because || short-circuits, an entry already dropped for
    // its project is not counted toward the total.
    if (n > kEndedPerProject || ++total > kEndedTotal)
      IgnoreError(files::RemoveAll(r.dir), "pruning is best effort");
  }
}

// How the container ended, from the last such event in its daemon.log.
std::string HowItEnded(const std::string& daemonLog) {
  // A missing log reads as empty and leaves the answer "not known".
  const std::string text = files::Read(daemonLog).value_or("");
  std::string how = "not known";
  std::size_t start = 0;
  // Lines are read in order and each matching one overwrites how, so the last event in the log
  // wins.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    // The message starts after the first "] ", which closes the level tag; lines without it are
    // skipped.
    const std::size_t level = line.find("] ");
    if (level == std::string_view::npos) continue;
    const std::string_view msg = line.substr(level + 2);
    if (msg == "container finished") {
      how = "exit status 0";
    } else if (msg == "container stopped") {
      how = "stopped (exit status 143)";
    } else if (msg.starts_with("container finished: ")) {
      how = msg.substr(std::string_view("container finished: ").size());
    } else if (line.find("[ERROR] ") != std::string_view::npos && !msg.starts_with("cleanup: ")) {
      how = msg;
    }
  }
  return how;
}

// Passes text on and remembers whether it ended a line.
class LineTracker final : public Stream {
 public:
  explicit LineTracker(Stream& out) : out_(out) {}
  // Empty writes leave the flag alone, so it reflects the last text that was actually written.
  void Write(std::string_view text) override {
    if (text.empty()) return;
    out_.Write(text);
    open_line_ = text.back() != '\n';
  }
  bool open_line() const { return open_line_; }

 private:
  Stream& out_;
  bool open_line_ = false;
};

}  // namespace

void RetainLogs(const Container& c) {
  // A record without an ID has no directory to be kept in.
  if (c.ID.empty()) return;
  // The container has ended; its output writer stores what it left in the pipe first.
  if (Fd logs_dir(open(resources::LogDir(c.ID).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      logs_dir.valid()) {
    (void)resources::WaitForWriter(logs_dir.get(), kWriterWait);
  }
  // Held from the existence check through pruning, so two retentions of one container cannot both
  // copy.
  std::lock_guard held(EndedLock());
  const std::string dir = fmt::format("{}/{}", kEndedDir, c.ID);
  // A stop and the supervision's clean-up both come here; the first one keeps the logs.
  if (files::Exists(dir + "/container.json")) return;
  // Failing to create the directory gives up quietly, as the rest of retention does.
  if (!files::MkdirAll(dir)) return;
  const std::string logs = resources::LogDir(c.ID);
  for (const char* name : {"output.log", "daemon.log"}) {
    Keep(fmt::format("{}/{}", logs, name), fmt::format("{}/{}", dir, name));
  }
  // Written last: a copy is listed only once it is whole.
  if (!files::WriteAtomic(dir + "/container.json", EncodeRecord(c))) {
    IgnoreError(files::RemoveAll(dir), "keeping old logs is best effort");
    return;
  }
  // Pruning runs after each successful retention, so the bounds hold once the new copy is listed.
  Prune();
}

std::vector<EndedContainer> ListEnded() {
  std::vector<Retained> all;
  {
    std::lock_guard held(EndedLock());
    all = ListRetained();
  }
  std::vector<EndedContainer> out;
  for (Retained& r : all) {
    // HowItEnded runs outside the lock; a directory pruned meanwhile reads as empty and gives "not
    // known".
    out.push_back({std::move(r.record), r.when.tv_sec, HowItEnded(r.dir + "/daemon.log")});
  }
  return out;
}

namespace {

Result<Retained> FindRetained(const std::string& cmdPath, const std::string& hash,
                              const std::string& containerName) {
  std::vector<Retained> all;
  {
    std::lock_guard held(EndedLock());
    all = ListRetained();
  }
  // Only the first non-empty selector is used, in the order hash, name, path; a hash matches any
  // ID that starts with it.
  const auto match = [&](const Retained& r) {
    if (!hash.empty()) return r.record.ID.starts_with(hash);
    if (!containerName.empty()) return r.record.Name == containerName;
    return r.record.CmdPath == cmdPath;
  };
  // The list is newest first, so the most recent match wins, such as the last run of a project.
  const auto found = std::find_if(all.begin(), all.end(), match);
  if (found == all.end()) {
    if (!hash.empty()) return Fail(Errorf("no ended container with id {}", Quote(hash)));
    if (!containerName.empty()) {
      return Fail(Errorf("no ended container named {}", Quote(containerName)));
    }
    return Fail(Errorf("no ended containers started from path '{}'", cmdPath));
  }
  return std::move(*found);
}

}  // namespace

Result<EndedContainer> FindEnded(const std::string& cmdPath, const std::string& hash,
                                 const std::string& containerName) {
  auto found = FindRetained(cmdPath, hash, containerName);
  if (!found) return Fail(found.error());
  return EndedContainer{std::move(found->record), found->when.tv_sec,
                        HowItEnded(found->dir + "/daemon.log")};
}

Status RemoveEnded(const std::string& id) {
  std::lock_guard held(EndedLock());
  // The ID comes from a listing of the folder; it never walks out of it.
  if (id.empty() || id.find('/') != std::string::npos || id.starts_with('.')) {
    return Fail(Errorf("invalid container id {}", Quote(id)));
  }
  return files::RemoveAll(fmt::format("{}/{}", kEndedDir, id));
}

Status PreviousLogs(Stream& out, const std::string& cmdPath, const std::string& hash,
                    const std::string& containerName, const std::string& kind, std::int64_t tail) {
  auto found = FindRetained(cmdPath, hash, containerName);
  if (!found) return Fail(found.error());
  const std::string id = shortID(found->record.ID);
  // kind picks the copy as "<kind>.log" in the retained directory; the copies kept are output.log
  // and daemon.log.
  const std::string file = fmt::format("{}/{}.log", found->dir, kind);
  LineTracker shown(out);
  if (files::Exists(file)) {
    // The copy may be pruned meanwhile; what was printed stands.
    (void)StreamLog(shown, file, tail, false, 0, false);
  } else {
    shown.Print("No {} logs for {}\n", kind, id);
  }
  // Ends an unfinished last log line, so the summary starts on a line of its own.
  if (shown.open_line()) out.Write("\n");
  out.Print("Container {} ended: {}\n", id, HowItEnded(found->dir + "/daemon.log"));
  return {};
}

}  // namespace vesk::container
