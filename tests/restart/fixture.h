// A running veskd with a busybox image in its store and project directories to start containers
// from, for tests that stop and start the daemon around live containers. Whatever containers are
// left when a test ends are killed, as the sandbox does not end processes by itself.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "container/container.h"
#include "container/record.h"
#include "support/busybox_root.h"
#include "support/temp_dir.h"
#include "support/veskd_process.h"
#include "system/process.h"
#include "util/files.h"
#include "util/process.h"

namespace vesk::testing {

inline std::string Cmd(std::vector<std::string> argv) {
  auto done = process::CombinedOutput(std::move(argv));
  return done ? *done : "ERR " + done.error().message();
}

/// The page of a web server, retried for up to five seconds while it starts.
inline std::string FetchPage(const std::string& url) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto done = process::Output({"curl", "-sS", "-m", "1", url});
    if (done) return *done;
    if (std::chrono::steady_clock::now() > deadline) return "ERR " + done.error().message();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

class ProjectTest : public ::testing::Test {
 protected:
  static constexpr const char* kPage = "hello from web\n";

  void SetUp() override {
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
    // Containers outlive a stopped daemon; as their reaper this test can see them end at once.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::string image = "/var/lib/vesk/images/busybox";
    ASSERT_TRUE(MakeBusyboxRoot(image));
    ASSERT_TRUE(files::MkdirAll(image + "/www"));
    ASSERT_TRUE(files::Write(image + "/www/index.html", kPage));
    ASSERT_TRUE(files::Write(image + "/container_init.sh", "#!/bin/sh\nexec \"$@\"\n", 0755));
    ASSERT_TRUE(files::Write(image + "/loop.sh",
                             "#!/bin/sh\ntrap 'exit 143' TERM\nwhile true; do sleep 0.1; done\n",
                             0755));
  }

  void TearDown() override {
    daemon_.Kill();
    for (const auto& c : Containers())
      KillInit(c);
  }

  /// A project directory with the given VeskFile.
  std::string Project(const std::string& name, const std::string& veskfile) {
    const std::string dir = projects_.Join(name);
    EXPECT_TRUE(files::MkdirAll(dir));
    EXPECT_TRUE(files::Write(dir + "/VeskFile", veskfile));
    return dir;
  }

  /// Runs the client from inside dir.
  process::Completed Vesk(const std::string& dir, std::vector<std::string> args) {
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    auto done = RunProgram(kVesk, std::move(args));
    std::filesystem::current_path(cwd);
    return done;
  }

  /// Starts the project and returns its container's record.
  container::Container Up(const std::string& dir) {
    auto up = Vesk(dir, {"up"});
    EXPECT_EQ(up.exit_code, 0) << up.out << up.err;
    const auto pos = up.out.find("Container ");
    const std::string shortid = pos == std::string::npos ? "" : up.out.substr(pos + 10, 12);
    for (const auto& c : Containers()) {
      if (c.ID.starts_with(shortid) && !shortid.empty()) return c;
    }
    ADD_FAILURE() << "no record for " << up.out;
    return {};
  }

  /// Records of every container with a state directory.
  static std::vector<container::Container> Containers() {
    std::vector<container::Container> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(container::kStateDir, ec)) {
      auto text = files::Read(e.path().string() + "/container.json");
      if (!text) continue;
      if (auto record = container::DecodeRecord(*text)) out.push_back(std::move(*record));
    }
    return out;
  }

  /// Kills the container's init (and so its whole PID namespace) and waits until it is gone
  /// (reaped by us once its daemon has ended).
  static void KillInit(const container::Container& c) {
    const auto pid = static_cast<pid_t>(c.Pid);
    if (pid <= 0 || !system::IsContainerInit(pid)) return;
    kill(pid, SIGKILL);
    if (waitpid(pid, nullptr, 0) == pid) return;
    for (int i = 0; i < 500 && system::IsContainerInit(pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Every container init this test adopted (their daemon is gone) is killed and reaped; the
  // clients, also children of this process, are left to their own waits.
  static void KillOrphans() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string status = files::Read(e.path().string() + "/status").value_or("");
      if (status.find(fmt::format("\nPPid:\t{}\n", getpid())) == std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      if (!system::IsContainerInit(pid)) continue;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  /// The DNAT rules in chain VESK.
  static int Forwards() {
    const std::string rules = Cmd({"iptables", "-t", "nat", "-S", "VESK"});
    int n = 0;
    for (auto at = rules.find("DNAT"); at != std::string::npos; at = rules.find("DNAT", at + 1))
      ++n;
    return n;
  }

  /// `veskd down`, waiting for the daemon to end; containers keep running.
  void StopDaemon() {
    auto down = RunProgram(kVeskd, {"down"});
    EXPECT_EQ(down.exit_code, 0) << down.err;
    daemon_.Wait();
  }

  /// What the daemon printed between its version line and "Networks are ready" (the clean-up
  /// report).
  static std::string StartupReport() {
    const std::string out = files::Read("/var/run/veskd.out").value_or("");
    const auto end = out.find("Networks are ready\n");
    if (end == std::string::npos || !out.starts_with("veskd version ")) return "<not ready>";
    const auto begin = out.find('\n') + 1;
    return out.substr(begin, end - begin);
  }

  TempDir projects_;
  VeskdProcess daemon_;
};

}  // namespace vesk::testing
