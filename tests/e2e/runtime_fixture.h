// The fixture of the end-to-end container tests: a busybox image and a real veskd inside the test
// sandbox (its own network namespace, so bridges, rules and published ports never touch the
// host), projects in a temporary directory, the client run from a project directory, and the
// check that nothing of any container is left.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/busybox_root.h"
#include "support/temp_dir.h"
#include "support/veskd_process.h"
#include "util/dir.h"
#include "util/files.h"
#include "util/process.h"

namespace vesk::testing {

inline std::string Cmd(std::vector<std::string> argv) {
  auto done = process::CombinedOutput(std::move(argv));
  return done ? *done : "ERR " + done.error().message();
}

/// A script for the busybox image that ends with status 143 on SIGTERM.
inline constexpr const char* kLoopScript =
    "#!/bin/sh\ntrap 'exit 143' TERM\nwhile true; do sleep 0.1; done\n";

// The client running in the background, its output visible while it runs.
class Background {
 public:
  Background(const std::string& dir, std::vector<std::string> args,
             std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    process::Command cmd;
    cmd.argv = {"env", "-C", dir, kVesk};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.capture = process::Capture::kCombined;
    cmd.timeout = limit;
    cmd.on_output = [this](std::string_view chunk) {
      std::lock_guard held(mu_);
      out_.append(chunk);
    };
    done_ = std::async(std::launch::async, [cmd] { return process::Run(cmd).value(); });
  }
  std::string out() {
    std::lock_guard held(mu_);
    return out_;
  }
  /// True once the output holds `text`, waiting at most 10 s.
  bool Shows(const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      if (out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  /// The end of the run; its output is out(), not the result's.
  process::Completed Wait() { return done_.get(); }

 private:
  std::mutex mu_;
  std::string out_;
  std::future<process::Completed> done_;
};

class RuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
    const std::string image = "/var/lib/vesk/images/busybox";
    ASSERT_TRUE(MakeBusyboxRoot(image));
    ASSERT_TRUE(files::MkdirAll(image + "/www"));
    ASSERT_TRUE(files::Write(image + "/www/index.html", "hello from web\n"));
    ASSERT_TRUE(files::Write(image + "/container_init.sh", "#!/bin/sh\nexec \"$@\"\n"));
    ASSERT_TRUE(files::Write(image + "/loop.sh", kLoopScript, 0755));
    ASSERT_TRUE(MakeBusyboxRoot("/var/lib/vesk/images/noproc", false));
    if (StartsDaemon()) {
      ASSERT_TRUE(daemon_.Start());
    }
  }

  /// Tests that set up the daemon's environment first start it themselves.
  virtual bool StartsDaemon() const { return true; }

  /// A project directory with the given VeskFile.
  std::string Project(const std::string& name, const std::string& veskfile) {
    const std::string dir = projects_.path() + "/" + name;
    EXPECT_TRUE(files::MkdirAll(dir));
    EXPECT_TRUE(files::Write(dir + "/VeskFile", veskfile));
    return dir;
  }

  /// The client run in dir (without changing this process's directory, so threads may share it).
  static process::Completed Vesk(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", dir, kVesk});
    return RunProgram("env", std::move(args));
  }

  // Nothing of any container may be left: state, roots, mounts, links, rules, names, addresses.
  void ExpectNothingLeft() {
    EXPECT_EQ(Cmd({"ls", "-A", "/var/run/vesk/containers", "/var/lib/vesk/containers"}),
              "/var/lib/vesk/containers:\n\n/var/run/vesk/containers:\n");
    EXPECT_EQ(files::Read("/proc/self/mountinfo").value().find("/var/lib/vesk/containers/"),
              std::string::npos);
    // Container links are "v" or "e" and the last eight characters of an ID. The kernel removes
    // a pair with the container's network namespace, which it dismantles after the last process
    // is gone, a moment later.
    const std::regex container_link(": [ve][0-9-]{8}[@:]");
    std::string links = Cmd({"ip", "-o", "link"});
    for (int i = 0; i < 250 && std::regex_search(links, container_link); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      links = Cmd({"ip", "-o", "link"});
    }
    EXPECT_FALSE(std::regex_search(links, container_link)) << links;
    EXPECT_EQ(Cmd({"iptables", "-t", "nat", "-S", "VESK"}), "-N VESK\n");
    EXPECT_EQ(files::Read("/var/run/vesk/names/registry.json").value_or("{\n  \"names\": []\n}"),
              "{\n  \"names\": []\n}");
    EXPECT_NE(files::Read("/var/lib/vesk/networks/vesk0.json").value().find("\"containers\": {}"),
              std::string::npos);
    const std::string hosts = files::Read("/var/run/vesk/hosts/vesk0/hosts").value_or("");
    EXPECT_TRUE(hosts.ends_with("# containers vesk-net\n")) << hosts;
    // Nor any container's cgroup below the sandbox's subtrees (the release removes them once
    // the last process has left, a moment after the record goes).
    std::string groups = ContainerGroups();
    for (int i = 0; i < 250 && !groups.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      groups = ContainerGroups();
    }
    EXPECT_EQ(groups, "");
  }

  // The containers' groups below the cgroup subtrees the sandbox made for this run, one a line.
  static std::string ContainerGroups() {
    std::string found;
    const char* env = std::getenv("VESK_SANDBOX_CGROUPS");
    std::istringstream dirs(env != nullptr ? env : "");
    for (std::string d; dirs >> d;) {
      // On v2 the daemon's groups are below the subtree's "daemon" parent.
      for (const std::string& base : {d, d + "/daemon"}) {
        for (const auto& e :
             files::ListDir(base + "/vesk").value_or(std::vector<files::DirEntry>{})) {
          if (e.type == DT_DIR) found += base + "/vesk/" + e.name + "\n";
        }
      }
    }
    return found;
  }

  TempDir projects_;
  VeskdProcess daemon_;
};

}  // namespace vesk::testing
