// Runs inside the test sandbox: the log directory is a fixed path.
#include "resources/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "util/files.h"

namespace vesk::resources {
namespace {

TEST(LogTest, DaemonLinesAppendAndBothFilesExist) {
  // Only computes the directory path; NewManager is what creates it.
  const std::string dir = LogDir("1700000000-1");
  {
    auto log = Manager::NewManager("1700000000-1");
    ASSERT_TRUE(log) << log.error().message();
    // The message takes format-style arguments, filled in before the line is written.
    log->Daemon(kInfo, "starting {} on network {}", "1700000000-1", "vesk0");
    log->Daemon(kError, "start: {}", "exit status 2");
    ASSERT_TRUE(log->Close());
  }
  // Written between the two managers to check that opening again leaves output.log untouched.
  ASSERT_TRUE(files::Write(dir + "/output.log", "hello\n"));
  // A second manager for the same id appends to daemon.log rather than truncating it.
  auto again = Manager::NewManager("1700000000-1");
  ASSERT_TRUE(again);
  again->Daemon(kWarn, "unregister name: {}", "x");
  ASSERT_TRUE(again->Close());

  EXPECT_EQ(files::Read(dir + "/output.log").value(), "hello\n");
  // Each line is a local date and time, the level in brackets and the message, with the three
  // lines kept in order across both managers.
  EXPECT_TRUE(std::regex_match(
      files::Read(dir + "/daemon.log").value(),
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[INFO\] starting 1700000000-1 on network vesk0
\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[ERROR\] start: exit status 2
\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[WARN\] unregister name: x
)")));
}

TEST(LogTest, UnwritableStateDirectoryFails) {
  ASSERT_TRUE(files::MkdirAll("/var/run/vesk/containers"));
  // A plain file where the container's directory must go makes creating the log directory fail.
  ASSERT_TRUE(files::Write("/var/run/vesk/containers/1-1", "a file, not a directory"));
  auto log = Manager::NewManager("1-1");
  ASSERT_FALSE(log);
  // The error is prefixed "create log dir: ", followed by the cause.
  EXPECT_TRUE(log.error().message().starts_with("create log dir: ")) << log.error().message();
}

}  // namespace
}  // namespace vesk::resources
