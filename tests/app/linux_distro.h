// The app's Linux side for tests: instead of wsl.exe into a distribution, the built veskd and
// vesk run directly in the test sandbox, and the inventory script runs with /bin/sh. The daemon
// it starts is killed when the distro goes away.
#pragma once

#include "app/seams.h"
#include "support/veskd_process.h"
#include "util/files.h"
#include "util/process.h"

namespace vesk::app::testing {

// Runs the real Linux programs in place of a distribution, and daemon_ keeps the one veskd process
// this object started. Ready always answers true, since the sandbox needs no setup.
class LinuxDistro final : public Distro {
 public:
  bool Ready() override { return true; }
  // Asks `veskd status` and counts only a successful exit as running, so a program that cannot be
  // started also reads as not running.
  bool DaemonRunning() override {
    return vesk::testing::RunProgram(vesk::testing::kVeskd, {"status"}).ok();
  }
  // The stop token is ignored. A daemon that already answers status is left alone, so a second
  // call does not launch a second process.
  Status StartDaemon(std::stop_token) override {
    if (DaemonRunning()) return {};
    if (!daemon_.Start()) return Fail(Error("демон не открыл сокет"));
    return {};
  }
  // Does nothing when status does not answer. Otherwise it sends `veskd down` and waits on the
  // started process before returning, and a failed `down` reports its combined output and error
  // text.
  Status StopDaemon() override {
    if (!DaemonRunning()) return {};
    auto done = vesk::testing::RunProgram(vesk::testing::kVeskd, {"down"});
    if (!done.ok()) return Fail(Errorf("не удалось остановить демон: {}", done.out + done.err));
    daemon_.Wait();
    return {};
  }
  desktop::WSLRun Linux(const std::string& cwd, const std::vector<std::string>& args) override {
    process::Command cmd;
    // `env -C` sets vesk's working folder. An empty cwd becomes the root folder, so env always
    // gets a folder to change to.
    cmd.argv = {"env", "-C", cwd.empty() ? "/" : cwd, vesk::testing::kVesk};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.capture = process::Capture::kCombined;
    cmd.timeout = std::chrono::seconds(60);
    auto done = process::Run(cmd);
    // A process that could not be run gives empty output with its error. A process that ran keeps
    // its output even on a nonzero exit, with ExitError as the status.
    if (!done) return {"", Fail(done.error())};
    return {done->out, done->ok() ? Status{} : Fail(done->ExitError())};
  }
  // The same run as Linux, except veskd starts directly with no working-folder change.
  desktop::WSLRun Veskd(const std::vector<std::string>& args) override {
    process::Command cmd;
    cmd.argv = {vesk::testing::kVeskd};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.capture = process::Capture::kCombined;
    cmd.timeout = std::chrono::seconds(60);
    auto done = process::Run(cmd);
    if (!done) return {"", Fail(done.error())};
    return {done->out, done->ok() ? Status{} : Fail(done->ExitError())};
  }
  desktop::Inventory ReadInventory() override {
    // Writes the script to the given path and runs it with /bin/sh, output combined and limited to
    // 20 seconds. It gives nullopt when the write or the start fails; a finished run comes back
    // whatever its exit status.
    const auto run = [](const std::string& script,
                        std::string_view text) -> std::optional<process::Completed> {
      if (!files::Write(script, text)) return std::nullopt;
      process::Command cmd;
      cmd.argv = {"/bin/sh", script};
      cmd.capture = process::Capture::kCombined;
      cmd.timeout = std::chrono::seconds(20);
      auto done = process::Run(cmd);
      if (!done) return std::nullopt;
      return *done;
    };
    const auto first = run("/var/run/vesk-inventory.sh", desktop::kInventoryScript);
    // Without a first run the inventory is empty. The first script's exit status is not checked,
    // and its output is parsed as it is.
    if (!first) return {};
    desktop::Inventory inv = desktop::ParseInventory(first->out);
    const auto state = run("/var/run/vesk-inventory-state.sh", desktop::kInventoryStateScript);
    // State is added only when the second script ran and exited successfully. Otherwise the
    // inventory goes back without it.
    if (state && state->ok()) desktop::AddInventoryState(inv, state->out);
    return inv;
  }

 private:
  vesk::testing::VeskdProcess daemon_;
};

}  // namespace vesk::app::testing
