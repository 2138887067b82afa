#include "container/lifecycle.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "container/health.h"
#include "container/init_process.h"
#include "container/leftovers.h"
#include "container/list.h"
#include "container/network.h"
#include "container/output.h"
#include "container/prepare.h"
#include "container/record.h"
#include "container/restart_policy.h"
#include "container/setup.h"
#include "container/start_timer.h"
#include "container/stop.h"
#include "resources/log.h"
#include "volume/registry.h"

namespace vesk::container {
namespace {

using resources::kError;
using resources::kInfo;
using resources::kWarn;
using std::chrono::milliseconds;

// A process that ends within this time after its start "died immediately". A sanitizer's own
// start-up in the init (the daemon's instrumented program, started again) takes a good part of
// 200 ms on a busy machine, so under one the window allows for it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr milliseconds kDeathWindow{400};
#else
constexpr milliseconds kDeathWindow{200};
#endif

// How long the output writer may take to store what the ended container left in its pipe.
constexpr milliseconds kWriterDrain{5000};

// The one-slot answer to the waiting request: the first value wins, later ones are dropped.
class Ready {
 public:
  /// Running (no error) with the container's address, or the reason it is not.
  void notify(std::optional<Error> err, std::string ip = {}) {
    std::lock_guard lock(mu_);
    if (value_) return;
    value_.emplace(std::move(err));
    ip_ = std::move(ip);
    cv_.notify_all();
  }
  std::optional<Error> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return value_.has_value(); });
    return *value_;
  }
  std::string ip() {
    std::lock_guard lock(mu_);
    return ip_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::optional<Error>> value_;
  std::string ip_;
};

void MarkVolumes(const Container& c, bool used) {
  for (const auto& v : c.Volumes) {
    const std::string path = v.Name.empty() ? v.HostPath : "";
    if (used) {
      IgnoreError(volume::MarkVolumeUsed(v.Name, path, c.ID),
                  "the marks only guard deletion; best effort");
    } else {
      IgnoreError(volume::MarkVolumeUnused(v.Name, path, c.ID),
                  "the marks only guard deletion; best effort");
    }
  }
}

// AttachNetwork on a thread of its own and on a copy of the record, so that it runs inside the
// start's 200 ms window instead of after it; its result is looked at only where the start would
// have attached, after the liveness check and the saved record. Until Wait has returned the pid
// it works on must stay unreaped (the supervisor waits for it before every reap), so it can never
// reach a recycled pid. Without a thread it runs on the caller's at Wait.
class BackgroundAttach {
 public:
  explicit BackgroundAttach(Container c) : c_(std::move(c)) {
    try {
      thread_ = std::thread([this] { result_ = AttachNetwork(c_); });
    } catch (const std::system_error&) {
      pending_ = true;
    }
  }
  BackgroundAttach(const BackgroundAttach&) = delete;
  BackgroundAttach& operator=(const BackgroundAttach&) = delete;
  ~BackgroundAttach() { IgnoreError(Wait(), "only its end matters here"); }

  Status Wait() {
    if (thread_.joinable()) thread_.join();
    if (pending_) {
      pending_ = false;
      result_ = AttachNetwork(c_);
    }
    return result_;
  }

 private:
  Container c_;
  Status result_;
  bool pending_ = false;
  std::thread thread_;
};

// What a start has done, undone on every way out of it, the last step first.
class UndoStack {
 public:
  UndoStack() = default;
  UndoStack(const UndoStack&) = delete;
  UndoStack& operator=(const UndoStack&) = delete;
  ~UndoStack() { Unwind(); }

  void Push(std::function<void()> undo) { steps_.push_back(std::move(undo)); }
  void Unwind() {
    while (!steps_.empty()) {
      auto undo = std::move(steps_.back());
      steps_.pop_back();
      undo();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

class Supervisor {
 public:
  Supervisor(Container c, std::shared_ptr<Ready> ready, RestartChain chain,
             std::shared_ptr<HealthWatch> health)
      : held_(std::move(c)),
        c_(held_.record()),
        ready_(std::move(ready)),
        chain_(std::move(chain)),
        health_(std::move(health)) {}

  void run() {
    Status result = steps();
    // A start that never got to its record ends its registration here.
    PendingGoesOn(chain_.pending, true);
    // Registered before the record goes, so that a DOWN from here on cancels the start.
    again_ = restartsAfter(result);
    if (again_) AddPending({c_.ID, c_.Name, c_.CmdPath, chain_.restarts + 1});
    undo_.Unwind();
    health_->End();
    // A failed start is reported only now, once nothing of it is left; after readiness the
    // answer has been given and this one is dropped.
    ready_->notify(result ? std::nullopt : std::optional<Error>(result.error()));
    followPolicy();
  }

 private:
  Status steps() {
    // Armed first, so it runs last: what the preparation took (name, root) goes back even when
    // no log can be opened, and with it everything the later steps add to the record.
    undo_.Push([this] { cleanup(); });
    auto log = resources::Manager::NewManager(c_.ID);
    if (!log) return Fail(Wrap(log.error(), "logs"));
    log_.emplace(std::move(*log));
    // The timer signals through the pidfd, and every reap stops it first: its kill can reach
    // only this container's process, never a recycled pid.
    timer_.emplace(kStartTimeout, started_, [this] {
      if (const InitProcess* p = running_.load())
        IgnoreError(p->Signal(SIGKILL), "a process that ended already needs no signal");
    });
    undo_.Push([this] { timer_->Stop(); });
    MarkVolumes(c_, true);
    log_->Daemon(kInfo, "starting {} on network {}", c_.ID, networkName(c_));
    if (auto net = SetupNetwork(c_, {"", c_.Ports}); !net) {
      log_->Daemon(kError, "network setup: {}", net.error().message());
      return Fail(Wrap(net.error(), "network setup"));
    }
    log_->Daemon(kInfo, "address {}", c_.IP);
    auto writer = StartOutputWriter(c_.ID);
    if (!writer) {
      log_->Daemon(kError, "output writer: {}", writer.error().message());
      return Fail(Wrap(writer.error(), "logs"));
    }
    writer_.emplace(std::move(writer->process));
    // After the init, whose end closes the pipe: the writer then stores the last of the output
    // and ends. One that does not (a process outside holding the pipe) is ended after a while.
    undo_.Push([this] {
      if (!writer_->EndsWithin(kWriterDrain))
        log_->Daemon(kWarn, "output writer still running; ended");
      writer_.reset();
    });
    // The groups go with the rest in the release of the container's leftovers.
    if (auto made = cgroup::Create(cgroup::Host(), c_.ID, c_.Limits); !made) {
      log_->Daemon(kError, "cgroup: {}", made.error().message());
      return Fail(Wrap(made.error(), "cgroup"));
    }
    auto entries = cgroup::OpenEntries(cgroup::Host(), c_.ID);
    if (!entries) {
      log_->Daemon(kError, "cgroup: {}", entries.error().message());
      return Fail(Wrap(entries.error(), "cgroup"));
    }
    InitCommand cmd = BuildCommand(c_, writer->input.get());
    for (const Fd& entry : *entries)
      cmd.cgroup_fds.push_back(entry.get());
    auto proc = InitProcess::Start(cmd);
    // The init's copies are the only ones the pipe may keep.
    writer->input.reset();
    if (!proc) {
      log_->Daemon(kError, "start: {}", proc.error().message());
      return Fail(proc.error());
    }
    proc_.emplace(std::move(*proc));
    running_ = &*proc_;
    c_.Netns.reset();  // the init is in it now, and it ends with the init
    // A process still running when the start is left is killed and reaped by its owner, after
    // the attachment and the timer, which may still reach it, are done.
    undo_.Push([this] {
      Settle();
      running_ = nullptr;
      proc_.reset();
    });
    c_.Pid = proc_->pid();
    log_->Daemon(kInfo, "pid {}", c_.Pid);

    const auto windowEnd = std::chrono::steady_clock::now() + kDeathWindow;
    attach_.emplace(c_);
    std::this_thread::sleep_until(windowEnd);
    // Through the pidfd an ended (not yet reaped) process counts as gone, as it should.
    if (!proc_->Alive()) {
      auto end = Reap();
      if (end) end_ = *end;
      const Error why(end ? EndText(*end) : end.error().message());
      log_->Daemon(kError, "process died immediately: {}", why.message());
      return Fail(Wrap(why, "process died immediately"));
    }
    // A DOWN that came since the delay ended finds no record; it has cancelled the start instead.
    Status saved;
    if (!PublishPending(chain_.pending, [&] { saved = persistContainerState(c_); })) {
      cancelled_ = true;
      log_->Daemon(kInfo, "start cancelled by a stop");
      return Fail(Error("start cancelled by a stop"));
    }
    if (!saved) return Fail(Wrap(saved.error(), "save state"));
    held_.Recorded();
    recorded_ = true;
    // The new container stands for the project now, also after a reboot.
    RememberForReboot(c_);
    ForgetForReboot(chain_.previous);
    if (auto attached = attach_->Wait(); !attached) {
      log_->Daemon(kError, "attach network: {}", attached.error().message());
      return Fail(attached.error());
    }
    // The container's end of the pair is in its namespace now, and the pair ends with it.
    c_.HostVeth.clear();
    int expected = kStarting;
    if (!started_.compare_exchange_strong(expected, kRunning)) {
      return Fail(Errorf("timed out waiting for container {} to start", shortID(c_.ID)));
    }
    timer_->Stop();
    ready_->notify(std::nullopt, c_.IP);
    log_->Daemon(kInfo, "container is running");
    runningSince_ = std::chrono::steady_clock::now();
    if (c_.Health) {
      // The checker works on the init's pid: it is stopped once the process has ended and
      // before it is reaped, so that no check can reach a recycled pid.
      checker_.emplace(c_, *c_.Health, *health_);
      undo_.Push([this] { checker_.reset(); });
      while (!proc_->EndsWithin(std::chrono::hours(1))) {
      }
      checker_.reset();
    }
    auto end = Reap();
    if (!end) return {};
    end_ = *end;
    if (end->signal == 0 && end->code == 143) {
      log_->Daemon(kInfo, "container stopped");
    } else if (!end->ok()) {
      log_->Daemon(kInfo, "container finished: {}", EndText(*end));
    } else {
      log_->Daemon(kInfo, "container finished");
    }
    return {};
  }

  // Whether the policy starts the project again, decided once the process has ended: a start a
  // user waits for reports its failure instead, and an end the policy lets stand ends the chain.
  bool restartsAfter(const Status& result) const {
    if (cancelled_ || (!result && chain_.attended)) return false;
    // The stop signal ends the start script with it or, through its trap, with 128 + it.
    const int stop = StopSignalOf(c_);
    const bool byStop =
        end_ && ((end_->signal == stop) || (end_->signal == 0 && end_->code == 128 + stop));
    const bool failed = !result || !end_ || (!end_->ok() && !byStop);
    return RestartPolicy::Of(c_.Restart).Restarts(failed, chain_.restarts);
  }

  // After everything is given back and the logs are retained: a stop by DOWN or RESTART ends
  // the chain, else the registered start waits for its delay.
  void followPolicy() {
    const bool stopped = TakeStopRequested(c_.ID);
    // A DOWN that came once the record was gone has cancelled the registration instead.
    bool goesOn = false;
    if (again_) goesOn = PendingGoesOn(c_.ID, stopped) && !stopped;
    if (!goesOn) {
      ForgetForReboot(c_.ID);
      ForgetForReboot(chain_.previous);
      return;
    }
    const auto ran = runningSince_ ? std::chrono::duration_cast<milliseconds>(
                                         std::chrono::steady_clock::now() - *runningSince_)
                                   : milliseconds(0);
    RestartChain next{
        chain_.restarts + 1, chain_.backoff, recorded_ ? c_.ID : chain_.previous, false, {}};
    const milliseconds delay = next.backoff.Next(ran);
    ScheduleRestart(c_, delay, std::move(next));
  }

  // How the process ended; a kill the memory limit made is told apart by the group's counter of
  // such kills, which no other signal moves.
  std::string EndText(const ExitState& end) const {
    if (end.ok()) return end.Text();
    const cgroup::Usage use = cgroup::Read(cgroup::Host(), c_.ID);
    if (use.oom_kills == 0) return end.Text();
    if (!use.memory_limit) return "out of memory";
    return fmt::format("out of memory (limit {})", cgroup::FormatBytes(*use.memory_limit));
  }

  // Before the process is reaped: the attachment works on its pid and the timer signals it.
  void Settle() {
    if (attach_) IgnoreError(attach_->Wait(), "its result is looked at where the start attaches");
    if (timer_) timer_->Stop();
  }

  Result<ExitState> Reap() {
    Settle();
    return proc_->Wait();
  }

  // Everything the container holds goes back, then the log closes.
  void cleanup() {
    if (log_) {
      log_->Daemon(kInfo, "cleaning up");
      held_.OnNameFailure(
          [this](const Error& err) { log_->Daemon(kWarn, "unregister name: {}", err.message()); });
    }
    if (auto released = held_.Release(); !released && log_) {
      log_->Daemon(kError, "cleanup: {}", released.error().message());
    }
    if (log_) IgnoreError(log_->Close(), "clean-up is best effort");
  }

  Leftovers held_;
  Container& c_;  // the record held_ releases, filled in as the start goes
  std::shared_ptr<Ready> ready_;
  RestartChain chain_;
  bool recorded_ = false;
  bool cancelled_ = false;  // by a DOWN before the record
  bool again_ = false;      // the policy starts the project again; registered
  std::optional<ExitState> end_;
  std::optional<std::chrono::steady_clock::time_point> runningSince_;
  std::shared_ptr<HealthWatch> health_;
  std::optional<resources::Manager> log_;
  std::optional<InitProcess> writer_;
  std::optional<InitProcess> proc_;
  std::atomic<int> started_{kStarting};
  std::atomic<const InitProcess*> running_{nullptr};
  std::optional<StartTimer> timer_;  // after what its task reads, so it ends first
  std::optional<BackgroundAttach> attach_;
  std::optional<HealthChecker> checker_;  // after the process it checks, so it ends first
  UndoStack undo_;                        // last, so it unwinds before anything it refers to goes
};

}  // namespace

// A start by the policy, waiting for its delay on a thread of its own; DOWN or RESTART of the
// project cancels it meanwhile.
void ScheduleRestart(const Container& ended, milliseconds delay, RestartChain chain) {
  AddPending({ended.ID, ended.Name, ended.CmdPath, chain.restarts});
  const std::string id = ended.ID, project = ended.CmdPath;
  chain.pending = id;
  try {
    std::thread([id, project, delay, chain = std::move(chain)]() mutable {
      const auto until = std::chrono::steady_clock::now() + delay;
      while (std::chrono::steady_clock::now() < until) {
        if (!PendingGoesOn(id, false)) return;
        std::this_thread::sleep_for(std::min<milliseconds>(
            milliseconds(50),
            std::chrono::ceil<milliseconds>(until - std::chrono::steady_clock::now())));
      }
      if (!PendingGoesOn(id, false)) return;
      // A user started the project meanwhile: that container stands for it now.
      for (const auto& c : ListContainers()) {
        if (c.CmdPath != project) continue;
        PendingGoesOn(id, true);
        ForgetForReboot(chain.previous);
        return;
      }
      // Its own supervision follows the policy; a failed preparation ends the chain, which the
      // daemon's log tells (nobody waits on this start to show it).
      StringStream unread;
      const std::string previous = chain.previous;
      if (auto started = Start(project, unread, std::move(chain)); !started) {
        fmt::print("Warning: restart of {}: {}\n", project, started.error().message());
        std::fflush(stdout);
        ForgetForReboot(previous);
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the wait: the chain ends here, as after a failed preparation.
    PendingGoesOn(id, true);
  }
}

Status Up(const std::string& projectDir, Stream& out, bool waitHealthy) {
  return Start(projectDir, out, RestartChain{}, waitHealthy);
}

Status Start(const std::string& projectDir, Stream& out, RestartChain chain, bool waitHealthy) {
  auto prepared = Prepare(projectDir, out);
  if (!prepared) {
    PendingGoesOn(chain.pending, true);
    return Fail(prepared.error());
  }
  prepared->Restarts = chain.restarts;
  auto ready = std::make_shared<Ready>();
  auto health = std::make_shared<HealthWatch>();
  const bool checked = prepared->Health.has_value();
  // The supervisor keeps its own copy of the record; the request learns only what it reports.
  const std::string id = prepared->ID, name = prepared->Name;
  auto supervisor =
      std::make_shared<Supervisor>(std::move(*prepared), ready, std::move(chain), health);
  std::thread([supervisor] { supervisor->run(); }).detach();
  if (auto err = ready->Wait()) return Fail(*err);
  // The whole identifier, not shortID: two starts within one second share the first 12
  // characters, and this line is what a user copies into -hash.
  out.Print("Container {} started\n", id);
  if (!name.empty()) out.Print("Name: {}\n", name);
  if (const std::string ip = ready->ip(); !ip.empty()) out.Print("IP: {}\n", ip);
  if (waitHealthy && checked) {
    if (Status healthy = health->WaitHealthy(id); !healthy) return healthy;
    out.Write("Health: healthy\n");
  }
  return {};
}

}  // namespace vesk::container
