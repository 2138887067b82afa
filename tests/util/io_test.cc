#include "util/io.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "util/fd.h"

namespace vesk::io {
namespace {

void Nothing(int) {}

// A signal that interrupts blocking calls (no SA_RESTART) every 5 ms while the test runs.
class Interruptions {
 public:
  Interruptions() {
    struct sigaction sa {};
    sa.sa_handler = Nothing;
    sigaction(SIGALRM, &sa, &old_);
    const itimerval every{{0, 5000}, {0, 5000}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~Interruptions() {
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_, nullptr);
  }

 private:
  struct sigaction old_ {};
};

TEST(IoTest, InterruptedReadsAndWritesCarryOn) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Fd in(fds[0]), out(fds[1]);
  // More than a pipe holds, so the writer blocks (and is interrupted) until the reader drains.
  const std::string data(1 << 20, 'v');
  Interruptions signals;
  int write_err = -1;
  std::thread writer([&] {
    write_err = WriteAll(out.get(), data);
    out.reset();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string got;
  const int read_err = ReadAll(in.get(), got);
  writer.join();
  EXPECT_EQ(write_err, 0);
  EXPECT_EQ(read_err, 0);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_EQ(got, data);
}

TEST(IoTest, FailuresAreTheirErrorNumbers) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Fd in(fds[0]), out(fds[1]);
  std::string got;
  EXPECT_EQ(ReadAll(out.get(), got), EBADF);  // the write end cannot be read
  in.reset();
  const auto old = signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(WriteAll(out.get(), "x"), EPIPE);
  signal(SIGPIPE, old);
  EXPECT_EQ(SendAll(out.get(), "x"), ENOTSOCK);
}

}  // namespace
}  // namespace vesk::io
