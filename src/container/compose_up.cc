/*
 * Starts one compose service by keeping its file in a per-project, per-service directory and
 * running the ordinary start on that directory. Names are checked, and the file is decoded only to
 * reject bad input before anything is touched. It is then compared with the kept copy: a running
 * container with the same file is left alone, while a changed one is stopped through that
 * directory before the new file is written and started.
 */
#include "container/compose_up.h"

#include <regex>

#include "compose/translate.h"
#include "container/lifecycle.h"
#include "container/list.h"
#include "container/stop.h"
#include "util/files.h"

namespace vesk::container {

std::string ComposeServiceDir(const std::string& project, const std::string& service) {
  return compose::ServiceDir(project, service);
}

Status ComposeUp(Stream& out, const std::string& project, const std::string& service,
                 const std::string& file, bool waitHealthy, std::int64_t graceSeconds) {
  // Both become directory names: nothing that could climb out of the compose directory.
  static const std::regex word("^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$");
  if (!std::regex_match(project, word) || !std::regex_match(service, word)) {
    return Fail(Errorf("invalid project or service name {}/{}", project, service));
  }
  if (auto decoded = compose::DecodeServiceFile(file); !decoded) return Fail(decoded.error());
  const std::string dir = ComposeServiceDir(project, service);
  const std::string path = fmt::format("{}/{}", dir, compose::kServiceFile);
  const std::string before = files::Read(path).value_or("");
  bool running = false;
  // A container belongs to this service when its project directory is exactly this service's
  // directory.
  for (const auto& c : ListContainers())
    running = running || c.CmdPath == dir;
  // Only a running container with an identical file returns early; a stopped service is written
  // and started even when its file is unchanged.
  if (running && before == file) {
    out.Print("Service {} is up to date\n", service);
    return {};
  }
  if (running) {
    out.Print("Service {} changed, recreating\n", service);
    if (auto st = Down("", "", dir, graceSeconds); !st) {
      return Fail(Wrap(st.error(), fmt::format("stop {}", service)));
    }
  }
  // The file holds the service's environment, secrets among them: root's alone.
  if (auto made = files::MkdirAll(dir, 0700); !made) {
    return Fail(Wrap(made.error(), fmt::format("create {}", dir)));
  }
  if (auto written = files::WriteAtomic(path, file, 0600); !written) {
    return Fail(Wrap(written.error(), fmt::format("write {}", path)));
  }
  return Up(dir, out, waitHealthy);
}

}  // namespace vesk::container
