// A plain root tarball (what mmdebstrap, debootstrap --make-tarball or podman export make) as an
// import source: one layer, plain, gzip or zstd as its first bytes say, and a configuration that
// holds only the command given with it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "api/source.h"
#include "util/fd.h"
#include "util/io.h"
#include "util/jsondecode.h"

namespace vesk::api {
namespace {

class FileLayer final : public LayerStream {
 public:
  FileLayer(Fd fd, Compression c, std::string shown)
      : fd_(std::move(fd)), c_(c), shown_(std::move(shown)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    const ssize_t n = io::Read(fd_.get(), buf.data(), buf.size());
    if (n < 0) return Fail(SysError("read", shown_, errno));
    return static_cast<std::size_t>(n);
  }
  Compression compression() const override { return c_; }

 private:
  Fd fd_;
  Compression c_;
  std::string shown_;
};

class RootfsSource final : public ImportSource {
 public:
  RootfsSource(std::string path, std::vector<std::string> cmd, system::Peer peer)
      : path_(std::move(path)), cmd_(std::move(cmd)), peer_(std::move(peer)) {}

  Status Resolve() override {
    json::Value inner = json::Value::object();
    if (!cmd_.empty()) inner["Cmd"] = cmd_;
    json::Value top = {{"architecture", "amd64"}, {"os", "linux"}, {"config", inner}};
    config_ = top.dump();
    return {};
  }
  const std::string& Config() const override { return config_; }
  std::size_t LayerCount() const override { return 1; }
  Result<std::unique_ptr<LayerStream>> OpenLayer(std::size_t) override {
    // Without blocking: a FIFO or a device at the path is refused, not waited on.
    // As the asking user: the tarball is only what he may read himself.
    auto opened = system::AsPeer(peer_, [&]() -> Result<Fd> {
      Fd f(open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
      if (!f.valid()) return Fail(SysError("open", path_, errno));
      return f;
    });
    if (!opened) return Fail(opened.error());
    Fd fd = std::move(*opened);
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return Fail(SysError("stat", path_, errno));
    if (!S_ISREG(st.st_mode)) return Fail(Errorf("{} is not a regular file", path_));
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    unsigned char m[4] = {};
    Compression c = Compression::kNone;
    if (io::PRead(fd.get(), m, sizeof m, 0) == sizeof m) {
      if (m[0] == 0x1f && m[1] == 0x8b) c = Compression::kGzip;
      if (m[0] == 0x28 && m[1] == 0xb5 && m[2] == 0x2f && m[3] == 0xfd) c = Compression::kZstd;
    }
    return std::unique_ptr<LayerStream>(new FileLayer(std::move(fd), c, path_));
  }

 private:
  std::string path_;
  std::vector<std::string> cmd_;
  std::string config_;
  system::Peer peer_;
};

}  // namespace

Result<std::unique_ptr<ImportSource>> OpenRootfs(const std::string& path,
                                                 std::vector<std::string> cmd,
                                                 const system::Peer& peer) {
  struct stat st {};
  if (auto seen = system::AsPeer(peer,
                                 [&]() -> Status {
                                   if (stat(path.c_str(), &st) != 0)
                                     return Fail(SysError("stat", path, errno));
                                   return {};
                                 });
      !seen) {
    return Fail(seen.error());
  }
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("{} is not a regular file", path));
  return std::unique_ptr<ImportSource>(new RootfsSource(path, std::move(cmd), peer));
}

}  // namespace vesk::api
