// The daemon's side of BUILD: the context arrives as frames on the request's connection and is
// unpacked, with the import's rules (nothing lands outside the directory), into a directory of
// the build's own, removed when the build ends.
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "api/extract.h"
#include "build/build.h"
#include "build/cache.h"
#include "build/config.h"
#include "container/mount_table.h"
#include "util/files.h"
#include "util/frame.h"
#include "util/io.h"

namespace vesk::build {
namespace {

// A client that sends nothing for this long has gone.
constexpr int kIdleMillis = 60000;

// Pulls whole frames off the client connection. The decoder is drained first. Only when it holds
// no complete frame does the reader wait up to kIdleMillis for bytes and feed them in. A timeout,
// a read error or end of stream each become an error, so a silent or vanished client cannot hold
// the build open.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}

  Result<frame::Frame> Next() {
    for (;;) {
      auto f = decoder_.Next();
      if (!f) return Fail(f.error());
      // f holds an optional frame: set when a whole frame was buffered, empty when more bytes are
      // needed.
      if (*f) return std::move(**f);
      pollfd p{fd_, POLLIN, 0};
      const int ready = poll(&p, 1, kIdleMillis);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return Fail(Error("the client sent no context"));
      char buf[64 * 1024];
      const ssize_t n = io::Read(fd_, buf, sizeof buf);
      if (n < 0) return Fail(SysError("read", "build context", errno));
      if (n == 0) return Fail(Error("the client left before its context was complete"));
      decoder_.Feed({buf, static_cast<std::size_t>(n)});
    }
  }

 private:
  int fd_;
  frame::Decoder decoder_;
};

// The context's tar stream, frame by frame, up to kEndInput.
class ContextStream final : public api::LayerStream {
 public:
  explicit ContextStream(FrameReader& reader) : reader_(reader) {}

  // Refills chunk_ from the next kContext frame only once the current one is used up; an empty
  // context frame just loops again. After kEndInput it returns 0 from then on. For example, a
  // 100-byte chunk read into a 64-byte buffer yields 64, then 36, and only then the next frame.
  Result<std::size_t> Read(std::span<char> buf) override {
    while (pos_ == chunk_.size() && !ended_) {
      auto f = reader_.Next();
      if (!f) return Fail(f.error());
      if (f->type == frame::kEndInput) {
        ended_ = true;
      } else if (f->type == frame::kContext) {
        chunk_ = std::move(f->payload);
        pos_ = 0;
      } else {
        return Fail(Errorf("unexpected frame {:?} in a build context", f->type));
      }
    }
    const std::size_t n = std::min(buf.size(), chunk_.size() - pos_);
    std::copy_n(chunk_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  // Reads on up to kEndInput, so frames after the tar's own end are consumed and checked for type
  // rather than left on the connection.
  Status Finish() override {
    char buf[64 * 1024];
    for (;;) {
      auto n = Read(buf);
      if (!n) return Fail(n.error());
      if (*n == 0) return {};
    }
  }
  api::Compression compression() const override { return api::Compression::kNone; }

 private:
  FrameReader& reader_;
  std::string chunk_;
  std::size_t pos_ = 0;
  bool ended_ = false;
};

}  // namespace

void CleanLeftovers() {
  const std::string work = std::string(kBuildDir) + "/work";
  // Mounts strictly under the work directory are detached before the removal, so RemoveAll does
  // not walk into overlays an interrupted step left mounted.
  for (const auto& point : container::MountPointsMentioning(work)) {
    if (point.starts_with(work + "/")) (void)umount2(point.c_str(), MNT_DETACH);
  }
  for (const char* dir : {"/work", "/contexts"}) {
    IgnoreError(files::RemoveAll(std::string(kBuildDir) + dir), "the next build makes it again");
  }
}

Status Serve(Stream& out, const Request& request) {
  if (request.prune) {
    auto removed = PruneCache();
    if (!removed) return Fail(removed.error());
    out.Print("Build cache emptied ({} steps removed)\n", *removed);
    return {};
  }
  if (auto ok = CheckImageName(request.name); !ok) return ok;
  Options options;
  options.name = request.name;
  options.target = request.target;
  options.no_cache = request.no_cache;
  // Each argument is split at its first '=', so A=b=c gives key A and value b=c; an empty key or
  // no '=' is rejected.
  for (const auto& a : request.args) {
    const std::size_t eq = a.find('=');
    if (eq == std::string::npos || eq == 0) {
      return Fail(Errorf("build argument {} is not of the form KEY=VALUE", a));
    }
    options.args.emplace_back(a.substr(0, eq), a.substr(eq + 1));
  }
  const int peer = out.PeerFd();
  if (peer < 0) return Fail(Error("build: the context needs a client connection"));

  // The process id plus a counter shared by all calls gives each build its own context directory,
  // even when builds run at once.
  static std::atomic<unsigned> serial{0};
  options.context = fmt::format("{}/contexts/{}-{}", kBuildDir, getpid(), serial++);
  if (auto made = files::MkdirPrivate(kBuildDir); !made) return made;
  if (auto made = files::MkdirAll(options.context); !made) return made;
  Status built = [&]() -> Status {
    // The ready signal tells the client to send. The first frame must be the Dockerfile, then
    // context frames up to kEndInput.
    out.Write(frame::kContextReady);
    FrameReader reader(peer);
    auto first = reader.Next();
    if (!first) return Fail(first.error());
    if (first->type != frame::kDockerfile) return Fail(Error("the build sent no Dockerfile"));
    options.dockerfile_text = first->payload.empty() ? "\n" : first->payload;
    ContextStream context(reader);
    if (auto unpacked = api::convertLayer(context, options.context); !unpacked) {
      return Fail(Wrap(unpacked.error(), "build context"));
    }
    return Build(options, out);
  }();
  IgnoreError(files::RemoveAll(options.context), "the context of a build is its own");
  return built;
}

}  // namespace vesk::build
