#include "resources/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "util/files.h"

namespace vesk::resources {
namespace {

Result<Fd> OpenLog(const std::string& path) {
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd.valid()) return Fail(SysError("open", path, errno));
  return fd;
}

}  // namespace

std::string LogDir(const std::string& containerID) {
  return fmt::format("/var/run/vesk/containers/{}/logs", containerID);
}

Result<Manager> Manager::NewManager(const std::string& containerID) {
  const std::string dir = LogDir(containerID);
  if (auto made = files::MkdirAll(dir); !made) return Fail(Wrap(made.error(), "create log dir"));
  // Made here, so that the container has an output log from its start; its writer opens it again.
  if (auto output = OpenLog(dir + "/output.log"); !output) {
    return Fail(Wrap(output.error(), "create output.log"));
  }
  auto daemon = OpenLog(dir + "/daemon.log");
  if (!daemon) return Fail(Wrap(daemon.error(), "create daemon.log"));
  return Manager(std::move(*daemon));
}

void Manager::Daemon(std::string_view level, std::string_view message) {
  if (!daemon_.valid()) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  // One write per line, so each line is whole in the file before the next event.
  const std::string line = fmt::format("{} [{}] {}\n", stamp, level, message);
  (void)!write(daemon_.get(), line.data(), line.size());
}

Status Manager::Close() {
  if (daemon_.valid() && close(daemon_.release()) != 0) {
    return Fail(SysError("close", "daemon.log", errno));
  }
  return {};
}

}  // namespace vesk::resources
