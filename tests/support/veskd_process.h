// Starts the built veskd as "veskd up" for end-to-end tests, with its output in a file, and
// kills it when the test ends. Only for tests running inside the sandbox.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/socket_client.h"
#include "util/process.h"

extern char** environ;

namespace vesk::testing {

inline const std::string kVeskd = std::string(VESK_BIN_DIR) + "/veskd";
inline const std::string kVesk = std::string(VESK_BIN_DIR) + "/vesk";

/// Runs one of the built programs to completion.
inline process::Completed RunProgram(const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  process::Command cmd;
  cmd.argv = std::move(args);
  cmd.timeout = std::chrono::seconds(20);
  return process::Run(cmd).value();
}

class VeskdProcess {
 public:
  VeskdProcess() = default;
  VeskdProcess(const VeskdProcess&) = delete;
  VeskdProcess& operator=(const VeskdProcess&) = delete;
  ~VeskdProcess() { Kill(); }

  /// Starts `veskd up` and waits until socket answers "ping"; false when it never does.
  /// `launcher` (for example {"/usr/sbin/chroot", "/some/root"}) runs the daemon when given.
  bool Start(const std::string& socket = "/var/run/vesk.sock",
             const std::string& output = "/var/run/veskd.out",
             std::vector<std::string> launcher = {}) {
    // The networks' DNS servers must never forward to the outside from a test.
    setenv("VESK_DNS_UPSTREAM", "127.0.0.1:9", 0);
    launcher.push_back(kVeskd);
    launcher.push_back("up");
    std::vector<char*> argv;
    for (auto& a : launcher)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    for (int i = 0; i < 500; ++i) {
      if (Exchange(socket, "ping") == "pong") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  pid_t pid() const { return pid_; }

  /// Waits for the process to end by itself; returns its wait status.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace vesk::testing
