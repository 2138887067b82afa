#include "container/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "resources/log.h"
#include "resources/log_writer.h"

namespace vesk::container {

Result<OutputWriter> StartOutputWriter(const std::string& containerID) {
  auto dir = resources::LockForWriter(resources::LogDir(containerID));
  if (!dir) return Fail(dir.error());
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return Fail(SysError("pipe", "", errno));
  Fd read_end(ends[0]), write_end(ends[1]);
  // The writer prints nothing; it must not hold the daemon's own output open either, which a
  // caller of `veskd up` may be reading to its end.
  Fd devnull(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!devnull.valid()) return Fail(SysError("open", "/dev/null", errno));
  InitCommand cmd;
  // The ID only names the process for whoever lists them.
  cmd.argv = {"veskd-log", fmt::format("{}", resources::OutputCap()), containerID};
  cmd.env = {fmt::format("{}=1", resources::kLogWriterMarker)};
  cmd.input_fd = read_end.get();
  cmd.output_fd = devnull.get();
  cmd.extra_fd = dir->get();
  cmd.namespaces = 0;
  auto started = InitProcess::Start(cmd);
  if (!started) return Fail(started.error());
  return OutputWriter{std::move(*started), std::move(write_end)};
}

}  // namespace vesk::container
