// LOGS and EXEC against a real running container inside the test sandbox.
#include "container/commands.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "busybox_container.h"
#include "container/record.h"
#include "util/files.h"

namespace vesk::container {
namespace {

// The fixture needs the sandbox and builds one busybox record with a fixed ID. Its Name and
// CmdPath are the handles the Logs and Exec calls look it up by.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
    c_ = testing::BusyboxRecord("1700000000-12345678");
    c_.Name = "web";
    c_.CmdPath = "/srv/web";
  }
  void TearDown() override {
    // The held init is killed and reaped before abort(c_), so no process of the test outlives it.
    if (proc_) {
      (void)proc_->Signal(SIGKILL);
      (void)proc_->Wait();
    }
    abort(c_);
  }

  void StartAndPersist(const std::string& script) {
    ASSERT_TRUE(testing::InstallBusyboxImage(script));
    auto proc = testing::StartBusybox(c_);
    ASSERT_TRUE(proc) << proc.error().message();
    proc_.emplace(std::move(*proc));
    // The pid is set before the record is persisted, so the commands find a running container.
    c_.Pid = proc_->pid();
    ASSERT_TRUE(persistContainerState(c_));
  }

  // Output is followed by "ERR " and the message on failure, so one string checks both.
  static std::string Reply(const std::function<Status(Stream&)>& op) {
    StringStream out;
    auto done = op(out);
    return out.str() + (done ? "" : "ERR " + done.error().message());
  }

  Container c_;
  std::optional<InitProcess> proc_;
};

TEST_F(CommandsTest, LogsOfBothKinds) {
  EXPECT_EQ(Reply([](Stream& o) { return Logs(o, "", "", "", "stderr"); }),
            "ERR type must be output or daemon");
  StartAndPersist("echo started; exec sleep 30\n");
  // Polls up to 200 × 5 ms = 1 s for the script's first line.
  for (int i = 0;
       i < 200 &&
       !files::Read(resources::LogDir(c_.ID) + "/output.log").value_or("").starts_with("started");
       ++i) {
    usleep(5000);
  }
  EXPECT_EQ(Reply([](Stream& o) { return Logs(o, "/srv/web", "", "", ""); }), "started\n");
  // With daemon.log removed, the daemon kind reports that no logs exist rather than failing.
  ASSERT_EQ(unlink((resources::LogDir(c_.ID) + "/daemon.log").c_str()), 0);
  EXPECT_EQ(Reply([](Stream& o) { return Logs(o, "", "1700000000-1", "", "daemon"); }),
            "No daemon logs for 1700000000-1\n");
}

TEST_F(CommandsTest, ExecRunsInsideTheContainerAndReportsFailures) {
  EXPECT_EQ(Reply([](Stream& o) { return Exec(o, "x", "", {}); }), "ERR command required");
  // Once the script runs, the init has made the root and host name its own.
  StartAndPersist("echo up; exec sleep 30\n");
  ASSERT_TRUE(testing::WaitForOutput(c_.ID, "up"));
  EXPECT_EQ(Reply([](Stream& o) {
              // "$$" prints 2 and hostname prints vesk, so the shell ran inside the container's
              // own namespaces. ls's exit status 1 arrives as an error after its output.
              return Exec(o, "1700000000", "", {"sh", "-c", "echo $$ $(hostname); ls /app 2>&1"});
            }),
            "2 vesk\n" + std::string("ls: /app: No such file or directory\n") +
                "ERR exec: exit status 1");

  (void)proc_->Signal(SIGKILL);
  (void)proc_->Wait();
  proc_.reset();
  // Once the init is killed and reaped, Exec refuses the container as not running.
  EXPECT_EQ(Reply([](Stream& o) { return Exec(o, "1700000000", "", {"true"}); }),
            "ERR container 1700000000-1 is not running");
}

}  // namespace
}  // namespace vesk::container
