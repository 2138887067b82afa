// The bounded output log: the writer's rotation, and readers that see the two files as one
// stream, also while the writer rotates under them. Runs inside the test sandbox.
#include "resources/log_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "resources/log.h"
#include "resources/log_reader.h"
#include "util/files.h"
#include "util/io.h"

namespace vesk::resources {
namespace {

// "line N\n" for N from first to last.
std::string Lines(int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i)
    text += "line " + std::to_string(i) + "\n";
  return text;
}

// Everything a reader opened now reads.
std::string ReadAll(const std::string& file) {
  auto log = LogReader::Open(file);
  if (!log) return "<" + log.error().message() + ">";
  std::string out(64 * 1024, '\0'), all;
  off_t at = log->Begin();
  for (ssize_t n; (n = log->Read(out.data(), out.size(), at)) > 0;)
    all.append(out.data(), static_cast<std::size_t>(n));
  return all;
}

class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(files::MkdirAll(dir_));
    auto fd = LockForWriter(dir_);
    ASSERT_TRUE(fd) << fd.error().message();
    lock_ = std::move(*fd);
  }

  // Feeds text through a pipe to CopyBounded in chunks of `chunk` bytes.
  void Feed(const std::string& text, std::int64_t cap, std::size_t chunk) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    Fd in(ends[0]), out(ends[1]);
    std::thread feeder([&] {
      for (std::size_t at = 0; at < text.size(); at += chunk)
        ASSERT_EQ(io::WriteAll(out.get(), std::string_view(text).substr(at, chunk)), 0);
      out.reset();
    });
    const Status copied = CopyBounded(in.get(), lock_.get(), cap);
    feeder.join();
    ASSERT_TRUE(copied) << copied.error().message();
  }

  std::uintmax_t Size(const std::string& name) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(dir_ + "/" + name, ec);
    return ec ? 0 : n;
  }

  const std::string dir_ = LogDir("1700000000-7");
  const std::string file_ = dir_ + "/output.log";
  Fd lock_;
};

TEST_F(LogWriterTest, KeepsTheNewestOutputWithinTheCapInTwoFiles) {
  const struct {
    std::string name;
    std::string text;
    std::int64_t cap;
    std::size_t chunk;
    bool whole_lines = true;  // what is kept begins with a line
  } cases[] = {
      {"below the cap", Lines(1, 10), 4096, 7},
      {"exactly the cap", std::string(4096, 'x'), 4096, 4096},
      {"many rotations, odd chunks", Lines(1, 20000), 4096, 1000},
      {"chunks larger than the cap", Lines(1, 20000), 4096, 64 * 1024},
      {"a line longer than the cap", Lines(1, 10) + std::string(10000, 'y') + "\n" + Lines(11, 20),
       4096, 4096, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)files::RemoveAll(dir_);
    SetUp();
    Feed(c.text, c.cap, c.chunk);
    EXPECT_LE(Size("output.log"), static_cast<std::uintmax_t>(c.cap));
    EXPECT_LE(Size("output.log.1"), static_cast<std::uintmax_t>(c.cap));
    const std::string kept = ReadAll(file_);
    EXPECT_EQ(kept.size(), Size("output.log") + Size("output.log.1"));
    // Exactly the newest lines, in order, and nearly a whole file of them at least.
    EXPECT_TRUE(c.text.ends_with(kept));
    if (c.whole_lines && kept.size() < c.text.size()) {
      EXPECT_EQ(c.text[c.text.size() - kept.size() - 1], '\n');
    }
    EXPECT_GE(kept.size() + 16, std::min(c.text.size(), static_cast<std::size_t>(c.cap)));
    EXPECT_EQ(std::filesystem::exists(dir_ + "/output.log.new"), false);
    EXPECT_EQ(std::filesystem::exists(dir_ + "/output.log.1.new"), false);
  }
}

TEST_F(LogWriterTest, ReadersSeeAConsistentStreamWhileTheWriterRotates) {
  const std::string text = Lines(1, 200000);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      if (!std::filesystem::exists(file_)) continue;
      const std::string seen = ReadAll(file_);
      ++reads;
      // Whatever the moment, a reader gets one unbroken piece of the stream.
      if (!seen.empty() && text.find(seen) == std::string::npos) ++bad;
    }
  });
  Feed(text, 8192, 512);
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  EXPECT_GT(reads, 0);
}

TEST_F(LogWriterTest, AFollowingReaderMovesOnToEachNewFile) {
  // The reader catches up after each chunk, as a follow does on every change notice.
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  Fd in(ends[0]), out(ends[1]);
  std::thread writer([&] { ASSERT_TRUE(CopyBounded(in.get(), lock_.get(), 4096)); });
  ASSERT_EQ(io::WriteAll(out.get(), "start\n"), 0);
  while (!std::filesystem::exists(file_) || Size("output.log") < 6)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto log = LogReader::Open(file_);
  ASSERT_TRUE(log);
  off_t at = log->Begin();
  std::string seen, buf(4096, '\0'), sent = "start\n";
  const auto catch_up = [&] {
    do {
      for (ssize_t n; (n = log->Read(buf.data(), buf.size(), at)) > 0;)
        seen.append(buf.data(), static_cast<std::size_t>(n));
    } while (log->Advance());
  };
  for (int i = 0; i < 40; ++i) {
    const std::string chunk = Lines(i * 100, i * 100 + 99);  // about 1 KiB
    sent += chunk;
    ASSERT_EQ(io::WriteAll(out.get(), chunk), 0);
    // Until the writer has stored it (its file or a newer one holds the last line).
    for (int t = 0; t < 1000 && !seen.ends_with(chunk); ++t) {
      catch_up();
      if (!seen.ends_with(chunk)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  out.reset();
  writer.join();
  catch_up();
  EXPECT_EQ(seen, sent);
  EXPECT_GT(sent.size(), 4u * 4096);
}

TEST(LogCapTest, TheSettingInBytes) {
  const struct {
    const char* value;
    std::int64_t cap;
  } cases[] = {
      {nullptr, kDefaultOutputCap}, {"", kDefaultOutputCap},     {"1048576", 1048576},
      {"10", kMinOutputCap},        {"0", kDefaultOutputCap},    {"-5", kDefaultOutputCap},
      {"16M", kDefaultOutputCap},   {" 100", kDefaultOutputCap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      unsetenv(kOutputCapSetting);
    } else {
      setenv(kOutputCapSetting, c.value, 1);
    }
    EXPECT_EQ(OutputCap(), c.cap);
  }
  unsetenv(kOutputCapSetting);
}

}  // namespace
}  // namespace vesk::resources
