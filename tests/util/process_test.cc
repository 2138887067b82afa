#include "util/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "util/fd.h"
#include "util/files.h"

namespace vesk::process {
namespace {

TEST(ProcessTest, CapturesOutputsApartOrTogether) {
  Command cmd;
  cmd.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"};
  auto apart = process::Run(cmd);
  ASSERT_TRUE(apart) << apart.error().message();
  EXPECT_EQ(apart->out, "out\n");
  EXPECT_EQ(apart->err, "err\n");
  EXPECT_EQ(apart->exit_code, 3);
  EXPECT_EQ(apart->ExitError().message(), "exit status 3");

  cmd.capture = Capture::kCombined;
  auto together = process::Run(cmd);
  ASSERT_TRUE(together);
  EXPECT_EQ(together->out, "out\nerr\n");
  EXPECT_EQ(together->err, "");
}

TEST(ProcessTest, RunsWithTheGivenEnvironmentOnly) {
  Command cmd;
  cmd.argv = {"env"};
  cmd.env = std::vector<std::string>{"A=1", "PATH=/nowhere"};
  auto done = process::Run(cmd);
  ASSERT_TRUE(done);
  // The program itself is still found on this process's PATH.
  EXPECT_EQ(done->out, "A=1\nPATH=/nowhere\n");
}

TEST(ProcessTest, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  const std::string tricky = "a b; echo injected $(id) 'q' \"dq\" *";
  auto out = Output({"printf", "%s|", tricky, ""});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, tricky + "||");
}

TEST(ProcessTest, FeedsStandardInputLargerThanAPipe) {
  Command cmd;
  cmd.argv = {"wc", "-c"};
  cmd.input = std::string(1 << 20, 'x');
  auto done = process::Run(cmd);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->out, "1048576\n");
}

TEST(ProcessTest, ReportsFailuresInWaitErrorForm) {
  auto missing = Output({"vesk-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "exec: \"vesk-no-such-program\": executable file not found in $PATH");

  Command slow;
  slow.argv = {"sleep", "10"};
  slow.timeout = std::chrono::milliseconds(50);
  auto killed = process::Run(slow);
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->ok());
  EXPECT_EQ(killed->ExitError().message(), "signal: killed");

  // A process left behind by the killed child still holds its output pipe open; the run ends
  // anyway, keeping what the child wrote before it was killed.
  Command leaky;
  leaky.argv = {"sh", "-c", "echo before; sleep 1000 & echo $! >&2; exec sleep 1000"};
  leaky.timeout = std::chrono::milliseconds(100);
  auto ended = process::Run(leaky);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->ExitError().message(), "signal: killed");
  EXPECT_EQ(ended->out, "before\n");
  if (const int orphan = std::atoi(ended->err.c_str()); orphan > 0) kill(orphan, SIGKILL);

  // Descriptions keep their capitals, as wait texts have them.
  const std::pair<int, std::string> signals[] = {{SIGIO, "signal: I/O possible"},
                                                 {SIGTERM, "signal: terminated"}};
  for (const auto& [sig, text] : signals) {
    Command self_kill;
    self_kill.argv = {"sh", "-c", "kill -" + std::to_string(sig) + " $$"};
    auto done = process::Run(self_kill);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->ExitError().message(), text);
  }
  Completed cpu;
  cpu.signal = SIGXCPU;
  EXPECT_EQ(cpu.ExitError().message(), "signal: CPU time limit exceeded");
  Completed abort;
  abort.signal = SIGABRT;
  abort.core_dumped = true;
  EXPECT_EQ(abort.ExitError().message(), "signal: aborted (core dumped)");

  auto failed = CombinedOutput({"sh", "-c", "echo why; exit 1"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 1");
}

TEST(ProcessTest, ChildrenGetOnlyTheirThreeStreams) {
  // Descriptors this process holds without close-on-exec, as a library or a parent leaves them.
  const int file = open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  ASSERT_EQ(dup2(file, 50), 50);
  // The shell lists its own descriptors; "; true" keeps it from handing its process to ls.
  Command cmd;
  cmd.argv = {"sh", "-c", "ls /proc/$$/fd; true"};
  cmd.input = "";
  auto done = process::Run(cmd);
  close(file);
  close(50);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->out, "0\n1\n2\n");
}

TEST(ProcessTest, EachChildLeadsItsOwnGroupAndATimeOutKillsTheGroup) {
  // The shell prints its pid and its process group (field 5 of /proc/PID/stat).
  auto own = Output({"sh", "-c", "echo $$; cut -d' ' -f5 /proc/$$/stat"});
  ASSERT_TRUE(own) << own.error().message();
  const std::string shown = *own;
  const auto line = shown.find('\n');
  ASSERT_NE(line, std::string::npos);
  EXPECT_EQ(shown.substr(0, line + 1), shown.substr(line + 1)) << "pid and process group differ";
  EXPECT_NE(shown.substr(0, line), std::to_string(getpgrp()));

  // A program the child started in the background, with its output elsewhere so the run does not
  // wait for it, goes with the child when the time is up.
  Command cmd;
  cmd.argv = {"sh", "-c", "sleep 1000 >/dev/null 2>&1 & echo $!; wait"};
  cmd.timeout = std::chrono::milliseconds(300);
  auto done = process::Run(cmd);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->ExitError().message(), "signal: killed");
  const int grandchild = std::atoi(done->out.c_str());
  ASSERT_GT(grandchild, 0);
  // Killed at once; its zombie may linger until its new parent reaps it.
  std::string state;
  for (int i = 0; i < 200; ++i) {
    auto stat = files::Read("/proc/" + std::to_string(grandchild) + "/stat");
    if (!stat) break;
    const auto close_paren = stat->rfind(')');
    state = stat->substr(close_paren + 2, 1);
    if (state == "Z") break;
    usleep(10000);
  }
  EXPECT_TRUE(state.empty() || state == "Z") << "the background program is still running";
  if (state != "" && state != "Z") kill(grandchild, SIGKILL);
}

TEST(ProcessTest, AWatchedPeerThatHangsUpEndsTheRunAndOneThatOnlyStopsSendingDoesNot) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd ours(pair[0]);
  Fd client(pair[1]);
  // Bytes from the peer are not a hang-up; its close is.
  ASSERT_EQ(write(client.get(), "x", 1), 1);
  Command cmd;
  cmd.argv = {"sh", "-c", "echo started; exec sleep 1000"};
  cmd.capture = Capture::kCombined;
  cmd.hangup_fd = ours.get();
  pid_t told = 0;
  cmd.on_hangup = [&told](pid_t pid) { told = pid; };
  cmd.on_output = [&client](std::string_view chunk) {
    if (chunk.find("started") != std::string_view::npos) client.reset();
  };
  // The time-out only bounds a run that would not end.
  cmd.timeout = std::chrono::seconds(20);
  const auto begun = std::chrono::steady_clock::now();
  auto done = process::Run(cmd);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  EXPECT_GT(told, 0);
  EXPECT_EQ(done->ExitError().message(), "signal: killed");

  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ours = Fd(pair[0]);
  client = Fd(pair[1]);
  told = 0;
  cmd.argv = {"sh", "-c", "echo started; sleep 0.3; echo finished"};
  cmd.hangup_fd = ours.get();
  cmd.on_output = [&client](std::string_view chunk) {
    if (chunk.find("started") != std::string_view::npos) shutdown(client.get(), SHUT_WR);
  };
  auto finished = process::Run(cmd);
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_TRUE(finished->ok()) << finished->ExitError().message();
  EXPECT_EQ(told, 0);

  // A program that closed its output is still watched for as long as it runs.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ours = Fd(pair[0]);
  client = Fd(pair[1]);
  cmd.argv = {"sh", "-c", "exec >/dev/null 2>&1; exec sleep 3"};
  cmd.hangup_fd = ours.get();
  cmd.on_output = nullptr;
  told = 0;
  const auto silent_begun = std::chrono::steady_clock::now();
  std::thread leaves([&client] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    client.reset();
  });
  auto silent = process::Run(cmd);
  leaves.join();
  ASSERT_TRUE(silent) << silent.error().message();
  EXPECT_EQ(silent->ExitError().message(), "signal: killed");
  EXPECT_GT(told, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - silent_begun, std::chrono::seconds(2));
}

}  // namespace
}  // namespace vesk::process
