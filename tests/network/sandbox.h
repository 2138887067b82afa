// Helpers for network tests that run inside the test sandbox's private network namespace.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "util/process.h"

extern char** environ;

namespace vesk::network::nettest {

inline void ExpectSandboxed() {
  ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
}

/// Standard output of a command that must succeed.
inline std::string Sh(std::vector<std::string> argv) {
  auto out = process::Output(argv);
  EXPECT_TRUE(out) << argv[0] << ": " << (out ? "" : out.error().message());
  return out ? *out : "";
}

/// A process sleeping in a network namespace of its own, killed when the owner goes away.
class NetnsChild {
 public:
  NetnsChild() {
    const char* argv[] = {"unshare", "-n", "sleep", "60", nullptr};
    if (posix_spawnp(&pid_, "unshare", nullptr, nullptr, const_cast<char**>(argv), ::environ) != 0)
      pid_ = -1;
    // unshare execs sleep in place; wait until the new namespace is in effect.
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      auto self = process::Output({"readlink", "/proc/self/ns/net"});
      auto child = process::Output({"readlink", "/proc/" + std::to_string(pid_) + "/ns/net"});
      if (self && child && *self != *child) break;
    }
  }
  ~NetnsChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  NetnsChild(const NetnsChild&) = delete;
  NetnsChild& operator=(const NetnsChild&) = delete;

  int pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace vesk::network::nettest
