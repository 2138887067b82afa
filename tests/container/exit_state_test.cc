// The texts a container's end is logged with ("container finished: %v").
#include <gtest/gtest.h>
#include <signal.h>

#include "container/init_process.h"

namespace vesk::container {
namespace {

TEST(ExitStateTest, TextsAsWaitReportsThem) {
  struct Case {
    ExitState state;
    const char* want;
  };
  const Case cases[] = {
      {{0, 0, false}, "exit status 0"},
      {{143, 0, false}, "exit status 143"},
      {{0, SIGKILL, false}, "signal: killed"},
      {{0, SIGTERM, false}, "signal: terminated"},
      {{0, SIGSEGV, true}, "signal: segmentation fault (core dumped)"},
      {{0, SIGXCPU, false}, "signal: CPU time limit exceeded"},
      {{0, SIGIO, false}, "signal: I/O possible"},
      {{0, SIGRTMIN + 1, false}, ""},  // filled below: real-time signals go by number
  };
  for (const auto& tc : cases) {
    const std::string want =
        *tc.want != '\0' ? tc.want : "signal: signal " + std::to_string(tc.state.signal);
    EXPECT_EQ(tc.state.Text(), want);
  }
}

}  // namespace
}  // namespace vesk::container
