// Copies of the logs of ended containers, so `vesk logs -previous` can show why a program
// stopped after its state is gone. They live apart from the container state, in
// /var/run/vesk/ended/<ID>/ (container.json, output.log, daemon.log), bounded: the last few
// ended containers of each project and of all, and a size cap per file (its tail is kept). A log
// within the cap is kept as a hard link, so the supervision's last lines still land in it. One
// process-wide lock guards the folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

/// An ended container as its retained copy tells it.
struct EndedContainer {
  Container record;
  std::int64_t ended_at = 0;  // when its logs were retained, seconds since the epoch
  std::string how;            // as its daemon.log words the end: "exit status 1", "signal: killed"
};

/// Every retained container, newest first.
std::vector<EndedContainer> ListEnded();

/// The most recent ended container with that ID prefix, else name, else project path; the
/// errors name what was looked for ("no ended container named \"web\"").
Result<EndedContainer> FindEnded(const std::string& cmdPath, const std::string& hash,
                                 const std::string& containerName);

/// Removes an ended container's retained copy, its logs included.
Status RemoveEnded(const std::string& id);

/// The retained log of the most recent ended container with that ID prefix, name or project
/// path, then a line saying how it ended, as its daemon.log words it.
Status PreviousLogs(Stream& out, const std::string& cmdPath, const std::string& hash,
                    const std::string& containerName, const std::string& kind, std::int64_t tail);

}  // namespace vesk::container
