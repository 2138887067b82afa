/*
 * Runs a container's health check repeatedly on its own thread and turns each run into a
 * HealthState. After each run, RecordRun folds in the result, WriteHealth replaces health.json
 * whole, and HealthWatch::Update hands a copy to any WaitHealthy caller under the watch's mutex.
 * ReadHealth decodes the same shape that WriteHealthJson produces, so a restarted daemon can
 * resume from the file.
 */
#include "container/health.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>

#include "container/commands.h"
#include "network/ip_command.h"
#include "util/files.h"
#include "util/jsondecode.h"
#include "util/process.h"

namespace vesk::container {
namespace {

// Wall-clock milliseconds, stored in each run's started and ended; the start period is measured on
// steady_clock instead.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Encode(const HealthState& state) {
  json::Writer w;
  WriteHealthJson(w, state);
  return w.Take() + "\n";
}

std::string LastOutput(const HealthState& state) {
  if (state.runs.empty()) return "no check has run";
  std::string text = state.runs.back().output;
  // Trailing newlines, spaces and carriage returns are trimmed, so "ok\n" is reported as "ok".
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r'))
    text.pop_back();
  // Output made only of whitespace falls back to the status, e.g. "\n" with exit 1 gives "exit
  // status 1".
  if (text.empty()) return fmt::format("exit status {}", state.runs.back().exit_code);
  return text;
}

}  // namespace

std::string HealthFile(const std::string& id) {
  return fmt::format("{}/{}/health.json", kStateDir, id);
}

Status WriteHealth(const std::string& id, const HealthState& state) {
  return files::WriteAtomic(HealthFile(id), Encode(state));
}

void WriteHealthJson(json::Writer& w, const HealthState& state) {
  w.BeginObject();
  w.Key("status").String(state.status);
  w.Key("failing").Int(state.failing);
  w.Key("checks").BeginArray();
  for (const auto& run : state.runs) {
    w.BeginObject();
    w.Key("exit_code").Int(run.exit_code);
    w.Key("started").Int(run.started);
    w.Key("ended").Int(run.ended);
    w.Key("output").String(run.output);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

std::optional<HealthState> ReadHealth(const std::string& id) {
  auto text = files::Read(HealthFile(id));
  if (!text) return std::nullopt;
  auto value = json::Parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  HealthState state;
  // Both "status" and "failing" must decode, or the whole file is rejected.
  if (!json::DecodeObject(
          *value, {json::Str("status", state.status), json::Int("failing", state.failing)})) {
    return std::nullopt;
  }
  // "checks" may be absent, which leaves runs empty, but any malformed item rejects the whole
  // state.
  if (const auto checks = value->find("checks"); checks != value->end() && checks->is_array()) {
    for (const auto& item : *checks) {
      HealthRun run;
      if (!json::DecodeObject(
              item, {json::Int("exit_code", run.exit_code), json::Int("started", run.started),
                     json::Int("ended", run.ended), json::Str("output", run.output)})) {
        return std::nullopt;
      }
      state.runs.push_back(std::move(run));
    }
  }
  return state;
}

void RecordRun(HealthState& state, HealthRun run, int retries, bool counts) {
  // Taken before the move, since run is no longer usable afterwards.
  const bool ok = run.exit_code == 0;
  state.runs.push_back(std::move(run));
  while (state.runs.size() > kHealthRunsKept)
    state.runs.pop_front();
  // Any success resets the count and makes the container healthy again, even from unhealthy.
  if (ok) {
    state.status = "healthy";
    state.failing = 0;
    return;
  }
  // A failure within the start period changes neither the status nor the count.
  if (!counts) return;
  // With retries 3, counted failures take failing to 1, 2 and 3, and the third sets "unhealthy";
  // with retries 0 the first counted failure already does.
  if (++state.failing >= retries) state.status = "unhealthy";
}

void HealthWatch::Update(const HealthState& state) {
  std::lock_guard lock(mu_);
  state_ = state;
  cv_.notify_all();
}

void HealthWatch::End() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

Status HealthWatch::WaitHealthy(const std::string& id) {
  std::unique_lock lock(mu_);
  // The wait continues while the status is "starting" and the process has not ended.
  cv_.wait(lock, [this] {
    return ended_ || (state_ && (state_->status == "healthy" || state_->status == "unhealthy"));
  });
  // A healthy verdict wins even when End was also called.
  if (state_ && state_->status == "healthy") return {};
  const std::string last = state_ ? LastOutput(*state_) : "no check has run";
  if (state_ && state_->status == "unhealthy") {
    return Fail(Errorf("container {} is unhealthy: {}", shortID(id), last));
  }
  return Fail(Errorf("container {} ended before it was healthy: {}", shortID(id), last));
}

HealthChecker::HealthChecker(const Container& c, veskfile::HealthCheck check, HealthWatch& watch,
                             std::optional<HealthState> resumed, std::chrono::milliseconds ran)
    : c_(c),
      check_(std::move(check)),
      watch_(watch),
      state_(resumed.value_or(HealthState{})),
      started_(std::chrono::steady_clock::now() - ran) {
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

HealthChecker::~HealthChecker() {
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void HealthChecker::Loop(std::stop_token stop) {
  // Named, so that a look at the daemon's threads shows which are checkers.
  pthread_setname_np(pthread_self(), "vesk-health");
  HealthState& state = state_;
  // Published before the first interval passes, so a waiter sees the resumed or "starting" state
  // at once.
  IgnoreError(WriteHealth(c_.ID, state), "the state file only informs ps and inspect");
  watch_.Update(state);
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // The predicate never holds, so this sleeps the whole interval unless a stop is requested,
      // which the next line catches.
      if (cv_.wait_for(lock, stop, check_.interval, [] { return false; })) return;
      if (stop.stop_requested()) return;
    }
    HealthRun run = RunOnce();
    // A run that finishes after a stop request is dropped rather than recorded.
    if (stop.stop_requested()) return;
    const bool counts = std::chrono::steady_clock::now() - started_ >= check_.start;
    RecordRun(state, std::move(run), check_.retries, counts);
    IgnoreError(WriteHealth(c_.ID, state), "the state file only informs ps and inspect");
    watch_.Update(state);
  }
}

HealthRun HealthChecker::RunOnce() {
  HealthRun run;
  run.started = NowMs();
  process::Command cmd;
  cmd.argv = ExecArgvOf(c_, check_.cmd);
  // As for exec: the daemon's own variables stay out of the container.
  cmd.env = ContainerEnvironment(c_);
  // The check stays in the daemon's groups: on v1 a move between groups waits for the kernel's
  // RCU grace period, and a check that starts as the container ends must still meet its
  // namespaces (its output is what `up -wait` reports).
  cmd.capture = process::Capture::kCombined;
  cmd.timeout = check_.timeout;
  cmd.on_output = [&run](std::string_view chunk) {
    // Keeps at most kHealthOutputMax bytes: with 4000 bytes held and a 200-byte chunk, room is 96;
    // once full, room is 0.
    const std::size_t room = kHealthOutputMax - std::min(kHealthOutputMax, run.output.size());
    run.output.append(chunk.substr(0, room));
  };
  auto done = process::Run(cmd);
  run.ended = NowMs();
  // The runner itself failed, so its error text stands in for the output.
  if (!done) {
    run.exit_code = -1;
    run.output = done.error().message().substr(0, kHealthOutputMax);
  } else if (done->signal != 0) {
    run.exit_code = -1;
    // A SIGKILL that arrives at or after the time-out is reported as a time-out; other signals
    // keep any captured output.
    if (done->signal == SIGKILL &&
        std::chrono::milliseconds(run.ended - run.started) >= check_.timeout) {
      run.output = fmt::format("health check timed out after {} ms", check_.timeout.count());
    } else if (run.output.empty()) {
      run.output = done->ExitError().message();
    }
  } else {
    run.exit_code = done->exit_code;
  }
  return run;
}

}  // namespace vesk::container
