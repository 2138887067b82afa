// A prepared root started as a container: the root build, the real veskd as init in new
// namespaces, supervised through its pidfd. Runs inside the test sandbox.
#include "container/init_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "busybox_container.h"
#include "network/ip_command.h"
#include "network/netlink.h"

namespace vesk::container {
namespace {

class InitProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
    c_ = testing::BusyboxRecord("1700000000-7");
    c_.Workdir = "/work";
    c_.Env = {{"WHO", "container"}};
  }
  void TearDown() override { abort(c_); }

  Result<InitProcess> Start(const std::string& script, std::vector<std::string> cmd = {}) {
    if (!testing::InstallBusyboxImage(script)) return Fail(Error("install image"));
    return testing::StartBusybox(c_, cmd);
  }

  std::string Output() const {
    return files::Read(resources::LogDir(c_.ID) + "/output.log").value_or("<none>");
  }

  Container c_;
};

TEST_F(InitProcessTest, RunsInItsOwnNamespacesAndReportsTheExitStatus) {
  auto proc = Start(
      "echo \"$$ $(pwd) $WHO $*\"\n"
      "ip -o link | cut -d: -f2\n"
      "exit 3\n",
      {"a", "b"});
  ASSERT_TRUE(proc) << proc.error().message();
  auto end = proc->Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Text(), "exit status 3");
  EXPECT_EQ(Output(), "1 /work container a b\n lo\n");
}

TEST_F(InitProcessTest, JoinsTheNetworkNamespacePreparedForIt) {
  // A pair's container end made directly inside a namespace made beforehand: the init joins that
  // namespace, link and all, instead of making an empty one.
  auto ns = network::ipcmd::NewNetns();
  ASSERT_TRUE(ns) << ns.error().message();
  ASSERT_TRUE(network::netlink::AddVethInto("vprep1", "eprep1", ns->get()));
  EXPECT_FALSE(network::netlink::LinkByName("eprep1"));
  c_.Netns = std::make_shared<const Fd>(std::move(*ns));
  auto proc = Start("ip -o link | cut -d: -f2 | cut -d@ -f1\n");
  c_.Netns.reset();
  ASSERT_TRUE(proc) << proc.error().message();
  ASSERT_TRUE(proc->Wait());
  EXPECT_EQ(Output(), " lo\n eprep1\n");
}

TEST_F(InitProcessTest, SignalsGoThroughThePidfd) {
  auto proc = Start("exec sleep 30\n");
  ASSERT_TRUE(proc) << proc.error().message();
  EXPECT_TRUE(proc->Alive());
  ASSERT_TRUE(proc->Signal(SIGKILL));
  auto end = proc->Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Text(), "signal: killed");
  EXPECT_FALSE(proc->Alive());
  EXPECT_FALSE(proc->Signal(0)) << "a reaped process must not be signalled";
}

TEST_F(InitProcessTest, SigtermEndsAShellScriptWith143) {
  auto proc = Start("trap 'exit 143' TERM\necho trapped\nwhile true; do sleep 0.05; done\n");
  ASSERT_TRUE(proc) << proc.error().message();
  // Let the script install its trap before it is asked to stop.
  for (int i = 0; i < 100 && Output().empty(); ++i)
    usleep(1000);
  usleep(200000);
  ASSERT_TRUE(proc->Signal(SIGTERM));
  EXPECT_EQ(proc->Wait()->Text(), "exit status 143");
}

// Whoever holds a started init owns it: dropped without a wait, the process is killed and
// reaped; released, it runs on and the pidfd goes to the caller.
TEST_F(InitProcessTest, AnOwnerEndsItsProcessUnlessReleased) {
  pid_t dropped = 0;
  {
    auto proc = Start("exec sleep 30\n");
    ASSERT_TRUE(proc) << proc.error().message();
    dropped = proc->pid();
  }
  EXPECT_NE(kill(dropped, 0), 0) << "killed and reaped, not even a zombie";
  EXPECT_EQ(errno, ESRCH);
  abort(c_);

  Fd pidfd;
  pid_t released = 0;
  {
    auto proc = Start("exec sleep 30\n");
    ASSERT_TRUE(proc) << proc.error().message();
    released = proc->pid();
    pidfd = proc->Release();
    EXPECT_FALSE(proc->Alive()) << "no longer held";
  }
  ASSERT_TRUE(pidfd.valid());
  EXPECT_EQ(kill(released, 0), 0) << "a released process runs on";
  ASSERT_EQ(syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0), 0);
  siginfo_t info{};
  EXPECT_EQ(waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED),
            0);
}

// Whatever the starting thread blocks and the daemon ignores, the container's processes start
// with no signal blocked or ignored.
TEST_F(InitProcessTest, StartsWithDefaultSignals) {
  const auto ignored = signal(SIGPIPE, SIG_IGN);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto proc = Start("grep -E '^Sig(Blk|Ign)' /proc/self/status\n");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  signal(SIGPIPE, ignored);
  ASSERT_TRUE(proc) << proc.error().message();
  sigset_t now;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &now), 0);
  EXPECT_EQ(sigismember(&now, SIGUSR1), sigismember(&old, SIGUSR1)) << "the daemon's mask is back";
  EXPECT_EQ(proc->Wait()->Text(), "exit status 0");
  EXPECT_EQ(Output(), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// The daemon takes the init's steps in the clone; veskd started with the init marker takes them
// from its environment. Either way the container must be the same, and fail the same way.
TEST_F(InitProcessTest, StepsTakenInTheCloneMatchTheStartedInit) {
  const std::string image = std::string(kImagesDir) + "/busybox";
  ASSERT_TRUE(
      testing::InstallBusyboxImage("echo \"argv: $0 | $1 | $2\"\n"
                                   "echo \"pwd: $(pwd) host: $(hostname) pid: $$\"\n"
                                   "ls -a / | grep -c pivot_root\n"
                                   "cat /proc/1/comm\n"
                                   "tr '\\0' '\\n' < /proc/1/environ\n"));
  // Whatever an image holds at the old root's place is removed with it.
  ASSERT_TRUE(files::MkdirAll(image + "/.pivot_root/deep/er"));
  ASSERT_TRUE(files::Write(image + "/.pivot_root/deep/file", "x"));
  // Each start is a container of its own, as the daemon's are.
  int next_id = 100;
  const auto both = [&](const std::vector<std::string>& cmd) {
    std::string seen[2];
    for (const bool in_clone : {true, false}) {
      Container c = testing::BusyboxRecord(fmt::format("1700000000-{}", next_id++));
      c.Workdir = c_.Workdir;
      c.Env = c_.Env;
      auto proc = testing::StartBusybox(c, cmd, in_clone);
      if (!proc) {
        ADD_FAILURE() << (in_clone ? "in the clone: " : "started again: ")
                      << proc.error().message();
        abort(c);
        return std::string();
      }
      auto end = proc->Wait();
      seen[in_clone] = files::Read(resources::LogDir(c.ID) + "/output.log").value_or("<none>") +
                       "| " + (end ? end->Text() : end.error().message());
      abort(c);
    }
    EXPECT_EQ(seen[true], seen[false]) << "in the clone, then veskd started again";
    return seen[true];
  };

  EXPECT_EQ(both({"node", "server js"}),
            "argv: /container_init.sh | node | server js\n"
            "pwd: /work host: vesk pid: 1\n"
            "0\n"
            "container_init.\n"
            "PATH=/sbin:/bin:/usr/sbin:/usr/bin:/usr/local/bin\n"
            "WHO=container\n"
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
            "| exit status 0");

  ASSERT_TRUE(files::RemoveAll(image + "/container_init.sh"));
  ASSERT_TRUE(files::Write(image + "/entrypoint.sh", "#!/bin/sh\necho \"entry $#: $*\"\n", 0644));
  EXPECT_EQ(both({"node", "server.js"}), "entry 2: node server.js\n| exit status 0");

  // Neither script: the shell reads the null device and ends at once.
  ASSERT_TRUE(files::RemoveAll(image + "/entrypoint.sh"));
  EXPECT_EQ(both({"echo", "not run"}), "| exit status 0");

  ASSERT_TRUE(files::RemoveAll(image + "/proc"));
  EXPECT_EQ(both({}), "no such file or directory\n| exit status 2");

  ASSERT_TRUE(files::MkdirAll(image + "/proc"));
  ASSERT_TRUE(files::RemoveAll(image + "/.pivot_root"));
}

TEST_F(InitProcessTest, StartFailureIsReported) {
  InitCommand ic;
  ic.program = "/no/such/program";
  ic.argv = {"x"};
  ic.namespaces = 0;
  auto proc = InitProcess::Start(ic);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().message(), "fork/exec /no/such/program: no such file or directory");

  // A prepared network namespace that cannot be joined fails the start the same way.
  Fd not_a_namespace(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ic.program = "/bin/true";
  ic.netns_fd = not_a_namespace.get();
  proc = InitProcess::Start(ic);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().message(), "fork/exec /bin/true: invalid argument");
}

}  // namespace
}  // namespace vesk::container
