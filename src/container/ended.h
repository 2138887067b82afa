// Copies of the logs of ended containers, so `vesk logs -previous` can show why a program
// stopped after its state is gone. They live apart from the container state, in
// /var/run/vesk/ended/<ID>/ (container.json, output.log, daemon.log), bounded: the last few
// ended containers of each project and of all, and a size cap per file (its tail is kept). A log
// within the cap is kept as a hard link, so the supervision's last lines still land in it. One
// process-wide lock guards the folder.
#pragma once

#include <cstdint>
#include <string>

#include "container/container.h"
#include "util/error.h"
#include "util/stream.h"

namespace vesk::container {

inline constexpr const char* kEndedDir = "/var/run/vesk/ended";
inline constexpr int kEndedPerProject = 3;
inline constexpr int kEndedTotal = 32;
inline constexpr std::int64_t kEndedFileCap = 1 << 20;

/// Keeps the container's two log files before its state directory goes, once the output writer
/// has stored the last of the output (waited for a few seconds at most). A file within the cap
/// that was never rotated is linked, so lines the supervision writes afterwards (how the process
/// ended) are kept too; otherwise the newest whole lines within the cap are copied, across the
/// file and its older part. Best effort: nothing here may stop a clean-up.
void RetainLogs(const Container& c);

/// The retained log of the most recent ended container with that ID prefix, name or project
/// path, then a line saying how it ended, as its daemon.log words it.
Status PreviousLogs(Stream& out, const std::string& cmdPath, const std::string& hash,
                    const std::string& containerName, const std::string& kind, std::int64_t tail);

}  // namespace vesk::container
