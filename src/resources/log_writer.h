// The writer of a container's output.log, and the size bound it keeps. The container's standard
// output and error are the write end of a pipe; a small process of its own ("veskd-log", the
// daemon's program started again with _VESK_LOG_WRITER=1) reads the other end and appends to
// output.log. Being a process apart from the daemon, in a session of its own, it goes on while
// the daemon is stopped or restarted, as the container does, and ends when the last process of
// the container has closed the pipe.
//
// The bound: output.log never grows past the cap. When the next output does not fit, the file
// ends with the last whole line that does, becomes output.log.1 (the previous output.log.1 is
// dropped) and a new output.log begins, so the output takes at most twice the cap and each file
// begins with a line (unless a single line is longer than the cap). The switch keeps output.log
// always present: the full file is first linked as output.log.1, then the new file is renamed
// over output.log. So while output.log names one file, output.log.1 names that file itself or
// the one before it, which lets readers (log_reader.h) open the two as one consistent stream.
//
// While it runs, the writer holds an exclusive flock on the log directory (taken by the daemon
// before the start and handed on with the descriptor), so a reader can tell when every byte of an
// ended container has reached the file.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"
#include "util/fd.h"

namespace vesk::resources {

inline constexpr const char* kLogWriterMarker = "_VESK_LOG_WRITER";
/// The size bound of output.log, bytes, and the setting that changes it.
inline constexpr std::int64_t kDefaultOutputCap = std::int64_t{16} << 20;
inline constexpr std::int64_t kMinOutputCap = 4096;
inline constexpr const char* kOutputCapSetting = "VESK_LOG_MAX_BYTES";

/// VESK_LOG_MAX_BYTES when it is a decimal number of bytes (at least kMinOutputCap; smaller ones
/// are raised to it), else the default.
std::int64_t OutputCap();

/// The log directory, opened and locked for a writer that is about to start; the writer's
/// descriptor 3.
Result<Fd> LockForWriter(const std::string& dir);

/// True when this process was started as a container's output writer.
bool IsLogWriter();

/// The writer's program: standard input is the pipe, descriptor 3 the locked log directory,
/// argv[1] the cap. Never returns.
[[noreturn]] void LogWriterMain(int argc, char** argv);

/// Copies everything from `in` until its end into output.log in the directory `dir`, rotating it
/// at `cap` bytes. Output that cannot be stored (a full or removed directory) is dropped rather
/// than held: the container must never block on its own output.
Status CopyBounded(int in, int dir, std::int64_t cap);

}  // namespace vesk::resources
