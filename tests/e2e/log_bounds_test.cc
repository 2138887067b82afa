// A container's output log stays within its cap however much the container writes, and every way
// of reading it (whole, tail, follow, the retained copy) reads the kept part exactly; reading a
// big log takes little of the daemon's memory, and a follow's client that sends bytes cannot
// keep a daemon thread busy. The real veskd and vesk in the test sandbox.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "e2e/runtime_fixture.h"
#include "support/socket_client.h"

namespace vesk {
namespace {

using std::chrono::milliseconds;

// "first\n" to "last\n", as seq prints them.
std::string Seq(int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i)
    text += std::to_string(i) + "\n";
  return text;
}

std::string LastLines(const std::string& text, std::size_t lines) {
  std::size_t at = text.size() - 1;  // the final line end
  for (std::size_t seen = 0; at > 0; --at) {
    if (text[at - 1] == '\n' && ++seen == lines) break;
  }
  return text.substr(at);
}

std::uintmax_t SizeOf(const std::string& file) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(file, ec);
  return ec ? 0 : n;
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    names.insert(e.path().filename().string());
  return names;
}

bool WaitUntil(const std::function<bool()>& ok, milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

// A field of /proc/<pid>/status, in kB.
long StatusKB(pid_t pid, const std::string& field) {
  const std::string status = files::Read("/proc/" + std::to_string(pid) + "/status").value_or("");
  const auto at = status.find("\n" + field + ":");
  return at == std::string::npos ? -1
                                 : std::strtol(status.c_str() + at + field.size() + 2, nullptr, 10);
}

// User and system time of the whole process so far, in clock ticks.
long CpuTicks(pid_t pid) {
  const std::string stat = files::Read("/proc/" + std::to_string(pid) + "/stat").value_or("");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i)
    fields >> skip;  // state to cmajflt: fields 3 to 13
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

class LogBoundsTest : public testing::RuntimeFixture {
 protected:
  bool StartsDaemon() const override { return false; }

  void StartWithCap(const std::string& cap) {
    setenv("VESK_LOG_MAX_BYTES", cap.c_str(), 1);
    ASSERT_TRUE(daemon_.Start());
    unsetenv("VESK_LOG_MAX_BYTES");
  }

  static std::string LogDir() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/var/run/vesk/containers", ec))
      return e.path().string() + "/logs";
    return "";
  }

  // Waits until the last line of the output is `last` (the writer is behind the container).
  bool OutputEndsWith(const std::string& dir, const std::string& last) {
    return WaitUntil(
        [&] {
          return Vesk(dir, {"logs", "-tail", "1"}).out == last;
        },
        milliseconds(30000));
  }
};

TEST_F(LogBoundsTest, OutputFarPastTheCapKeepsTheNewestPartAndReadsItExactly) {
  constexpr std::uintmax_t kCap = 1 << 20;
  StartWithCap(std::to_string(kCap));
  const std::string dir =
      Project("chatty",
              "USE_IMAGE busybox\nNAME chatty\nSTART_WITH [\"sh\", \"-c\", \"seq 1 1500000; exec "
              "/loop.sh\"]\n");
  ASSERT_EQ(Vesk(dir, {"up"}).exit_code, 0);
  const std::string all = Seq(1, 1500000);  // about 10.9 MB, ten times the cap
  ASSERT_TRUE(OutputEndsWith(dir, "1500000\n"));

  const std::string logs = LogDir();
  EXPECT_EQ(Names(logs), (std::set<std::string>{"daemon.log", "output.log", "output.log.1"}));
  const std::uintmax_t kept = SizeOf(logs + "/output.log") + SizeOf(logs + "/output.log.1");
  EXPECT_LE(SizeOf(logs + "/output.log"), kCap);
  EXPECT_LE(SizeOf(logs + "/output.log.1"), kCap);
  EXPECT_GT(kept, kCap);

  // Whole lines only, the newest ones.
  const auto whole = Vesk(dir, {"logs"});
  EXPECT_EQ(whole.out.size(), kept);
  ASSERT_TRUE(all.ends_with(whole.out));
  ASSERT_LT(whole.out.size(), all.size());
  EXPECT_EQ(all[all.size() - whole.out.size() - 1], '\n');
  EXPECT_EQ(whole.exit_code, 0);
  // All but the first ten kept lines: from the older file into the newer one.
  const auto lines = static_cast<std::size_t>(std::count(whole.out.begin(), whole.out.end(), '\n'));
  const auto tail = Vesk(dir, {"logs", "-tail", std::to_string(lines - 10)});
  EXPECT_TRUE(tail.out == LastLines(all, lines - 10)) << tail.out.size();
  EXPECT_EQ(Vesk(dir, {"logs", "-tail", "2"}).out, "1499999\n1500000\n");

  testing::Background follow(dir, {"logs", "-follow", "-tail", "1"});
  ASSERT_TRUE(follow.Shows("1500000\n"));
  EXPECT_EQ(Vesk(dir, {"down"}).out, "Container stopped\n");
  EXPECT_EQ(follow.Wait().exit_code, 0);
  EXPECT_EQ(follow.out(), "1500000\n");

  // The retained copy: the newest whole lines within its own cap, across both files.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Vesk(dir, {"logs", "-previous"}).out.ends_with("ended: stopped (exit status 143)\n");
      },
      milliseconds(5000)));
  const auto previous = Vesk(dir, {"logs", "-previous"});
  const std::string shown = previous.out.substr(0, previous.out.rfind("Container "));
  EXPECT_TRUE(all.ends_with(shown));
  EXPECT_TRUE(shown.empty() || all[all.size() - shown.size() - 1] == '\n');
  EXPECT_GT(shown.size(), (1u << 20) - 16);
  EXPECT_LE(shown.size(), 1u << 20);
  ExpectNothingLeft();
}

TEST_F(LogBoundsTest, AFollowGoesOnThroughEveryRotation) {
  StartWithCap("4096");
  testing::TempDir sig;
  // About 19 KB in 40 pieces, a few rotations at the smallest cap.
  const std::string dir = Project(
      "steady",
      "USE_IMAGE busybox\nNAME steady\nVOLUME " + sig.path() +
          ":/sig\nSTART_WITH [\"sh\", \"-c\", \"echo first; while [ ! -e /sig/go ]; do sleep "
          "0.05; done; i=0; while [ $i -lt 40 ]; do seq $((i*100)) $((i*100+99)); i=$((i+1)); "
          "sleep 0.05; done; exit 3\"]\n");
  ASSERT_EQ(Vesk(dir, {"up"}).exit_code, 0);
  testing::Background follow(dir, {"logs", "-follow"});
  ASSERT_TRUE(follow.Shows("first\n"));
  ASSERT_TRUE(files::Write(sig.path() + "/go", ""));
  // Midway, the files are within the cap.
  ASSERT_TRUE(follow.Shows("2000\n"));
  const std::string logs = LogDir();
  EXPECT_LE(SizeOf(logs + "/output.log"), 4096u);
  EXPECT_LE(SizeOf(logs + "/output.log.1"), 4096u);
  EXPECT_EQ(follow.Wait().exit_code, 0);
  EXPECT_TRUE(follow.out() == "first\n" + Seq(0, 3999)) << follow.out();
}

TEST_F(LogBoundsTest, ConcurrentReadsOfABigLogTakeLittleMemory) {
  StartWithCap("16777216");
  const std::string dir =
      Project("big",
              "USE_IMAGE busybox\nNAME big\nSTART_WITH [\"sh\", \"-c\", \"seq 1 4000000; exec "
              "/loop.sh\"]\n");
  ASSERT_EQ(Vesk(dir, {"up"}).exit_code, 0);
  ASSERT_TRUE(OutputEndsWith(dir, "4000000\n"));  // about 31 MB written
  const std::string logs = LogDir();
  const std::uintmax_t kept = SizeOf(logs + "/output.log") + SizeOf(logs + "/output.log.1");
  ASSERT_GT(kept, 24u << 20);

  const pid_t pid = daemon_.pid();
  const long before = StatusKB(pid, "VmHWM");
  ASSERT_GT(before, 0);
  const std::string request = "{\"op\":\"LOGS\",\"path\":\"" + dir + "\"}";
  std::vector<std::future<std::uintmax_t>> reads;
  for (int i = 0; i < 8; ++i) {
    reads.push_back(std::async(std::launch::async, [&] {
      Fd fd = testing::Connect("/var/run/vesk.sock");
      if (!fd.valid() || send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        return std::uintmax_t{0};
      }
      std::uintmax_t got = 0;
      char buf[65536];
      for (ssize_t n; (n = read(fd.get(), buf, sizeof buf)) > 0;)
        got += static_cast<std::uintmax_t>(n);
      return got;
    }));
  }
  for (auto& r : reads)
    EXPECT_EQ(r.get(), kept);
  // Whole files in memory would be some 250 MB; blocks are a few hundred kB.
  const long grown = StatusKB(pid, "VmHWM") - before;
  EXPECT_LT(grown, 16 * 1024) << grown << " kB";
  EXPECT_EQ(Vesk(dir, {"down"}).out, "Container stopped\n");
}

TEST_F(LogBoundsTest, AClientSendingDuringAFollowEndsIt) {
  ASSERT_TRUE(daemon_.Start());
  const std::string dir =
      Project("quiet",
              "USE_IMAGE busybox\nNAME quiet\nSTART_WITH [\"sh\", \"-c\", \"echo ready; exec "
              "/loop.sh\"]\n");
  ASSERT_EQ(Vesk(dir, {"up"}).exit_code, 0);
  ASSERT_TRUE(OutputEndsWith(dir, "ready\n"));
  const pid_t pid = daemon_.pid();
  Fd fd = testing::Connect("/var/run/vesk.sock");
  ASSERT_TRUE(fd.valid());
  const std::string request = "{\"op\":\"LOGS\",\"path\":\"" + dir + "\",\"follow\":true}";
  ASSERT_EQ(send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  char buf[4096];
  ASSERT_EQ(read(fd.get(), buf, sizeof buf), 6);  // "ready\n"

  const long cpu_before = CpuTicks(pid);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::string bytes(4096, 'x');
    for (int i = 0; i < 600 && !stop; ++i) {  // three seconds at most
      if (send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
          errno != EAGAIN) {
        return;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  // The daemon ends the follow: the connection ends (reset, as bytes it never read are left).
  pollfd p{fd.get(), POLLIN, 0};
  ssize_t n = -2;
  if (poll(&p, 1, 3000) == 1) n = read(fd.get(), buf, sizeof buf);
  stop = true;
  sender.join();
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n;
  // Not a spinning thread: well under a second of CPU for the daemon.
  EXPECT_LT(CpuTicks(pid) - cpu_before, sysconf(_SC_CLK_TCK) / 2);
  EXPECT_EQ(Vesk(dir, {"down"}).out, "Container stopped\n");
}

}  // namespace
}  // namespace vesk
