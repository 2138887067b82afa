// The writer of a container's output (resources/log_writer.h), started by the supervision just
// before the container's init: a pipe whose write end becomes the init's standard output and
// error, and the daemon's program started again as "veskd-log" on its read end, holding the
// locked log directory. The daemon keeps no copy of the write end once the init has started, so
// the writer ends by itself when the container's last process has gone, also while no daemon
// runs.
#pragma once

#include <string>

#include "container/init_process.h"
#include "util/error.h"
#include "util/fd.h"

namespace vesk::container {

struct OutputWriter {
  InitProcess process;
  Fd input;  // the write end of the pipe, for the init; the supervision closes it after the start
};

/// Starts the writer of the container's output.log with the cap of VESK_LOG_MAX_BYTES.
Result<OutputWriter> StartOutputWriter(const std::string& containerID);

}  // namespace vesk::container
