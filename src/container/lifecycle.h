// The UP request and the supervision of a started container: one task per live container that
// starts its output writer (output.h) and its init, attaches the network, writes the record,
// reports readiness, waits for the end and then removes everything the container held (an undo
// stack: the init killed and reaped, Leftovers::Release, the log closed), once the writer has
// stored the last of the output.
//
// The RESTART policy (restart_policy.h) acts only after that: once everything is given back and
// the logs are retained, an end the policy restarts (and no DOWN or RESTART marked) runs the
// project's start again after the chain's delay (ScheduleRestart), on the record's `cmd_path`
// as RESTART does, so the container keeps name, volumes and ports under a new ID and its
// `restarts` count. A start a user waits for reports its failure and is never retried; a start
// by the policy that fails counts as a failed end.
//
// A container with a HEALTHCHECK gets its checker (health.h) once it runs; the supervisor then
// waits for the process to end without reaping it, stops and joins the checker, and only then
// reaps and releases, so no check reaches a recycled pid or a removed state directory. UP with
// waitHealthy answers after the checker's verdict instead of at running.
//
// A start waits on purpose at three places, each for one thing and no longer:
// - 50 ms after removing left-over links, only when `ip link del` removed one of the two names
//   the new pair needs (SetupNetwork, container/network.h).
// - The liveness window after the init starts (200 ms; 400 ms in the sanitizer trees, where the
//   init, the daemon's instrumented program, needs much of 200 ms for its own start-up on a busy
//   machine): a process gone by then "died immediately". The network attachment runs meanwhile
//   on a helper thread on a copy of the record (BackgroundAttach); its result is looked at only
//   where the start used to attach, after the liveness check and the saved container.json, so
//   every message and order of log lines stays as it was. The supervisor waits for the helper
//   before every reap, so it never works on a recycled pid.
// - Up to 100 ms for the container's link to show (AttachNetwork): looked at once, then every
//   5 ms; only then does the start fail with "eth verification failed: ..." and the last text.
//
// What concurrent starts share (timestamps at every step of ten starts at once): no lock of ours
// is held across a wait or a command, except the DNS registry lock across a new server's start
// (up to 5 s, only when the start creates its network). Each start holds the network-files writer
// for one allocation, the hosts lock for one rewrite, the name registry lock for one registration,
// the DNS registry lock to find the running server and the iptables client's lock to compare one
// file's identity; the start timer, the liveness window and the attachment hold none. The pull
// lock is taken only when the image is missing. What ten starts wait for is the kernel: link
// changes queue on its rtnl lock, and packet-filter changes commit one transaction at a time
// (network/rule_batch.h). Three single and thirty concurrent starts with their stops cost about
// 1.8 s of CPU in the daemon and its children before the bridge, move and check steps went to
// netlink and the image libraries were opened lazily, and 2.6 s before the first netlink forms,
// the clone that takes the init's steps and the neighbour check (a shared 2-core machine).
#pragma once

#include <chrono>
#include <string>

#include "container/container.h"
#include "container/restart_policy.h"
#include "util/error.h"
#include "util/stream.h"

namespace vesk::container {

/// From the start of supervision to readiness; a container still starting then is killed.
inline constexpr std::chrono::seconds kStartTimeout{30};

/// The UP request: prepare, start supervision, wait for running or the reason it is not; with
/// waitHealthy and a health check, then for healthy, or the last check's output once it is
/// unhealthy or has ended.
Status Up(const std::string& projectDir, Stream& out, bool waitHealthy = false);

/// Where a start stands in its project's chain of restarts by the RESTART policy.
struct RestartChain {
  std::int64_t restarts = 0;  // how many times the policy has started the project again
  RestartBackoff backoff;
  std::string previous;  // the ended container whose reboot file the next record replaces
  bool attended = true;  // a user waits for this start and is told its failure
  std::string pending;   // the registration (PendingRestart) this start ends with its record
};

/// UP within a chain: the supervision of the started container follows its policy at the end.
Status Start(const std::string& projectDir, Stream& out, RestartChain chain,
             bool waitHealthy = false);

/// Starts the project of an ended container again after the delay, on a thread of its own; a
/// DOWN or RESTART of the project meanwhile cancels it (CancelPending).
void ScheduleRestart(const Container& ended, std::chrono::milliseconds delay, RestartChain chain);

}  // namespace vesk::container
