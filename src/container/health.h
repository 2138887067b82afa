// Health checks of running containers (HEALTHCHECK): one checker thread per container that has a
// check, owned by its supervision (lifecycle.cc), which stops and joins it once the container's
// process has ended and before anything of the container is released; containers without a check
// get no thread. Each check runs the command in the container as `exec` does (the container's
// namespaces, root, working directory and environment) through the process runner, killed after
// the check's time-out. A success makes the container healthy; `retries` failures in a row make
// it unhealthy, except failures within the start period, which count not.
//
// The state (starting / healthy / unhealthy, the failures in a row and the last five checks with
// their exit status, time and output, each output bounded) lives in health.json beside the
// container's record, written whole through a temporary file; `ps -a` and INSPECT read it there.
// HealthWatch hands the same state to an `up -wait` that waits in the daemon.
//
// The check itself is part of the record (container.json), so that a daemon started again
// while the container runs adopts it (resume.h): its checker goes on from health.json, with the
// start period counted from the container's start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "container/container.h"
#include "util/error.h"
#include "util/gojson.h"
#include "veskfile/file.h"

namespace vesk::container {

inline constexpr std::size_t kHealthRunsKept = 5;
inline constexpr std::size_t kHealthOutputMax = 4096;

struct HealthRun {
  int exit_code = 0;         // -1: the check could not run or was killed at its time-out
  std::int64_t started = 0;  // Unix time in milliseconds
  std::int64_t ended = 0;
  std::string output;  // combined output, at most kHealthOutputMax bytes

  bool operator==(const HealthRun&) const = default;
};

struct HealthState {
  std::string status = "starting";  // "starting", "healthy" or "unhealthy"
  int failing = 0;                  // failures in a row that counted
  std::deque<HealthRun> runs;       // oldest first, at most kHealthRunsKept

  bool operator==(const HealthState&) const = default;
};

/// <state dir>/<id>/health.json
std::string HealthFile(const std::string& id);
Status WriteHealth(const std::string& id, const HealthState& state);
/// The container's state; none when it has no check (or its state is gone).
std::optional<HealthState> ReadHealth(const std::string& id);
/// The state as the "health" object of INSPECT.
void WriteHealthJson(json::Writer& w, const HealthState& state);

/// One check's result folded into the state: what the checker does after each run. `counts` is
/// false within the start period.
void RecordRun(HealthState& state, HealthRun run, int retries, bool counts);

/// The state as the request that started the container sees it, to wait for a verdict.
class HealthWatch {
 public:
  void Update(const HealthState& state);
  /// The container's process has ended (or it never started).
  void End();
  /// Waits until the container is healthy (no error), unhealthy or ended (the reason, with the
  /// last check's output).
  Status WaitHealthy(const std::string& id);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<HealthState> state_;
  bool ended_ = false;
};

class HealthChecker {
 public:
  /// A checker for a container that started `ran` ago; a daemon that adopts a running container
  /// goes on from the state its predecessor left (`resumed`) instead of starting again.
  HealthChecker(const Container& c, veskfile::HealthCheck check, HealthWatch& watch,
                std::optional<HealthState> resumed = std::nullopt,
                std::chrono::milliseconds ran = std::chrono::milliseconds(0));
  HealthChecker(const HealthChecker&) = delete;
  HealthChecker& operator=(const HealthChecker&) = delete;
  /// Stops and joins the thread; a check under way ends at its time-out at the latest.
  ~HealthChecker();

 private:
  void Loop(std::stop_token stop);
  HealthRun RunOnce();

  Container c_;
  veskfile::HealthCheck check_;
  HealthWatch& watch_;
  HealthState state_;
  std::chrono::steady_clock::time_point started_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // last: it starts once everything it reads is there
};

}  // namespace vesk::container
