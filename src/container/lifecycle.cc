#include "container/lifecycle.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "container/ended.h"
#include "container/init_process.h"
#include "container/network.h"
#include "container/prepare.h"
#include "container/record.h"
#include "container/setup.h"
#include "container/start_timer.h"
#include "container/stop.h"
#include "name/registry.h"
#include "network/ip_command.h"
#include "resources/log.h"
#include "util/files.h"
#include "volume/registry.h"

namespace vesk::container {
namespace {

using resources::kError;
using resources::kInfo;
using resources::kWarn;
using std::chrono::milliseconds;

// A process that ends within this time after its start "died immediately".
constexpr milliseconds kDeathWindow{200};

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

InitCommand BuildCommand(const Container& c, int output_fd) {
  std::string env;
  for (const auto& e : buildEnv(c))
    env += (env.empty() ? "" : "\n") + e;
  std::vector<std::string> extra = {"_VESK_INIT=1", "VESK_ROOTFS=" + c.Rootfs + "/merged",
                                    "_VESK_ENV=" + env};
  if (!c.Workdir.empty()) extra.push_back("VESK_WORKDIR=" + c.Workdir);
  InitCommand cmd;
  cmd.argv = {"./container_init.sh"};
  cmd.argv.insert(cmd.argv.end(), c.Cmd.begin(), c.Cmd.end());
  cmd.env = InheritedEnvironment(extra);
  cmd.output_fd = output_fd;
  return cmd;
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

class Supervisor {
 public:
  Supervisor(Container c, std::shared_ptr<Ready> ready)
      : c_(std::move(c)), ready_(std::move(ready)) {}

  void run() {
    Status result = steps();
    // What the steps armed, undone in reverse: timer, clean-up, log, and the failure path.
    if (timer_) timer_->Stop();
    if (log_) {
      cleaned_ = true;
      cleanup();
      IgnoreError(log_->Close(), "clean-up is best effort");
    }
    if (!cleaned_) {
      IgnoreError(name::UnregisterName(c_.ID), "clean-up is best effort");
      abort(c_);
    }
    if (!reported_) ready_->notify(result ? std::nullopt : std::optional<Error>(result.error()));
  }

 private:
  Status steps() {
    auto log = resources::Manager::NewManager(c_.ID);
    if (!log) return Fail(Wrap(log.error(), "logs"));
    log_.emplace(std::move(*log));
    // The timer signals through the pidfd, and every reap stops it first: its kill can reach
    // only this container's process, never a recycled pid.
    timer_.emplace(kStartTimeout, started_, [this] {
      if (const InitProcess* p = running_.load())
        IgnoreError(p->Signal(SIGKILL), "a process that ended already needs no signal");
    });
    MarkVolumes(c_, true);
    log_->Daemon(kInfo, "starting {} on network {}", c_.ID, networkName(c_));
    if (auto net = SetupNetwork(c_, {"", c_.Ports}); !net) {
      log_->Daemon(kError, "network setup: {}", net.error().message());
      return Fail(Wrap(net.error(), "network setup"));
    }
    log_->Daemon(kInfo, "address {}", c_.IP);
    auto proc = InitProcess::Start(BuildCommand(c_, log_->ProcessWriter()));
    if (!proc) {
      log_->Daemon(kError, "start: {}", proc.error().message());
      return Fail(proc.error());
    }
    proc_.emplace(std::move(*proc));
    running_ = &*proc_;
    c_.Pid = proc_->pid();
    log_->Daemon(kInfo, "pid {}", c_.Pid);

    const auto windowEnd = std::chrono::steady_clock::now() + kDeathWindow;
    attach_.emplace(c_);
    std::this_thread::sleep_until(windowEnd);
    // Through the pidfd an ended (not yet reaped) process counts as gone, as it should.
    if (!proc_->Alive()) {
      auto end = Reap();
      const Error why(end ? end->Text() : end.error().message());
      log_->Daemon(kError, "process died immediately: {}", why.message());
      return Fail(Wrap(why, "process died immediately"));
    }
    if (auto saved = persistContainerState(c_); !saved) {
      Kill();
      return Fail(Wrap(saved.error(), "save state"));
    }
    persisted_ = true;
    if (auto attached = attach_->Wait(); !attached) {
      log_->Daemon(kError, "attach network: {}", attached.error().message());
      Kill();
      return Fail(attached.error());
    }
    int expected = kStarting;
    if (!started_.compare_exchange_strong(expected, kRunning)) {
      Kill();
      return Fail(Errorf("timed out waiting for container {} to start", shortID(c_.ID)));
    }
    timer_->Stop();
    reported_ = true;
    ready_->notify(std::nullopt, c_.IP);
    log_->Daemon(kInfo, "container is running");
    auto end = Reap();
    if (!end) return {};
    if (end->signal == 0 && end->code == 143) {
      log_->Daemon(kInfo, "container stopped");
    } else if (!end->ok()) {
      log_->Daemon(kInfo, "container finished: {}", end->Text());
    } else {
      log_->Daemon(kInfo, "container finished");
    }
    return {};
  }

  void Kill() {
    if (!proc_) return;
    IgnoreError(proc_->Signal(SIGKILL), "a process that ended already needs no signal");
    IgnoreError(Reap(), "only reaping matters here");
  }

  // Waits for the process; the timer is stopped first, so it never signals after the reap.
  Result<ExitState> Reap() {
    if (attach_) IgnoreError(attach_->Wait(), "its result is looked at where the start attaches");
    if (timer_) timer_->Stop();
    return proc_->Wait();
  }

  void cleanup() {
    log_->Daemon(kInfo, "cleaning up");
    // A process still alive here (a failed step) is ended before its state goes.
    Kill();
    MarkVolumes(c_, false);
    if (auto un = name::UnregisterName(c_.ID); !un) {
      log_->Daemon(kWarn, "unregister name: {}", un.error().message());
    }
    // The process was waited for above; its pid in the record may already name another process.
    if (auto stopped = stopContainer({c_.ID, ""}, false); !stopped) {
      log_->Daemon(kError, "cleanup: {}", stopped.error().message());
    }
    if (!persisted_) {
      // A start that failed before the record existed: give back what the network set-up took
      // and drop the state directory, so a failed start leaves nothing behind.
      IgnoreError(CleanupNetwork(c_), "clean-up is best effort");
      RetainLogs(c_);
      IgnoreError(files::RemoveAll(fmt::format("{}/{}", kStateDir, c_.ID)),
                  "clean-up is best effort");
    } else if (!reported_ && !c_.HostVeth.empty()) {
      // The record knows no link names, and a pair that never moved into the container's
      // namespace does not end with it.
      network::ipcmd::LinkDel(c_.HostVeth);
    }
    if (files::Exists(c_.Rootfs)) abort(c_);
  }

  Container c_;
  std::shared_ptr<Ready> ready_;
  std::optional<resources::Manager> log_;
  std::optional<InitProcess> proc_;
  std::atomic<int> started_{kStarting};
  std::atomic<const InitProcess*> running_{nullptr};
  std::optional<StartTimer> timer_;  // after what its task reads, so it ends first
  std::optional<BackgroundAttach> attach_;
  bool cleaned_ = false;
  bool reported_ = false;
  bool persisted_ = false;
};

}  // namespace

Status Up(const std::string& projectDir, Stream& out) {
  auto prepared = Prepare(projectDir, out);
  if (!prepared) return Fail(prepared.error());
  auto ready = std::make_shared<Ready>();
  // The supervisor keeps its own copy of the record; the request learns only what it reports.
  const std::string id = prepared->ID, name = prepared->Name;
  auto supervisor = std::make_shared<Supervisor>(std::move(*prepared), ready);
  std::thread([supervisor] { supervisor->run(); }).detach();
  if (auto err = ready->Wait()) return Fail(*err);
  out.Print("Container {} started\n", shortID(id));
  if (!name.empty()) out.Print("Name: {}\n", name);
  if (const std::string ip = ready->ip(); !ip.empty()) out.Print("IP: {}\n", ip);
  return {};
}

}  // namespace vesk::container
