// What users and attackers run into: descriptors a daemon holds never reach a container, no host
// user reaches a set-user-ID file of an image, a container root or a volume, and a project taken
// down and up again is reachable on its published port at once.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "container/container.h"
#include "container/record.h"
#include "e2e/runtime_fixture.h"

namespace vesk {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::Cmd;

// The descriptor numbers a process holds, in order.
std::string Descriptors(pid_t pid) {
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec))
    fds.push_back(std::stoi(e.path().filename().string()));
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (const int fd : fds)
    out += std::to_string(fd) + "\n";
  return out;
}

class StrayDescriptorsTest : public testing::RuntimeFixture {
 protected:
  bool StartsDaemon() const override { return false; }
};

TEST_F(StrayDescriptorsTest, ContainerAndExecGetOnlyTheirThreeStreams) {
  // A daemon started by a parent that leaks descriptors (no close-on-exec): a file, a socket.
  const int file = open("/var/run/vesk/leaked", O_RDWR | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(dup2(file, 40), 40);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_TRUE(daemon_.Start());
  for (const int fd : {file, 40, pair[0], pair[1]})
    close(fd);
  ASSERT_NE(Descriptors(daemon_.pid()).find("40\n"), std::string::npos) << "the fixture leaks";

  // A shell given its script with -c holds no descriptor of its own beyond the streams.
  const std::string dir = Project(
      "quiet",
      "USE_IMAGE busybox\nNAME quiet\n"
      "START_WITH [\"sh\", \"-c\", \"trap 'exit 143' TERM; while true; do sleep 0.1; done\"]\n");
  auto up = Vesk(dir, {"up"});
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  std::optional<container::Container> c;
  for (const auto& e : std::filesystem::directory_iterator(container::kStateDir)) {
    auto text = files::Read(e.path().string() + "/container.json");
    if (text) c = container::DecodeRecord(*text).value();
  }
  ASSERT_TRUE(c);
  EXPECT_EQ(Descriptors(static_cast<pid_t>(c->Pid)), "0\n1\n2\n");
  // The shell lists its own descriptors; "; true" keeps it from handing its process to ls.
  auto exec = Vesk(dir, {"exec", "-name", "quiet", "--", "sh", "-c", "ls /proc/$$/fd; true"});
  EXPECT_EQ(exec.out, "0\n1\n2\n") << exec.err;
  EXPECT_EQ(Vesk(dir, {"down"}).out, "Container stopped\n");
}

class PrivateTreesTest : public testing::RuntimeFixture {
 protected:
  bool StartsDaemon() const override { return false; }
};

TEST_F(PrivateTreesTest, SetUserIdFilesWorkInContainersAndNoHostUserReachesThem) {
  const std::string image = "/var/lib/vesk/images/suid";
  ASSERT_TRUE(testing::MakeBusyboxRoot(image));
  ASSERT_TRUE(files::Write(image + "/container_init.sh", "#!/bin/sh\nexec \"$@\"\n"));
  ASSERT_TRUE(files::Write(image + "/loop.sh", testing::kLoopScript, 0755));
  ASSERT_EQ(Cmd({"cp", VESK_PRINT_EUID, image + "/euid"}), "");
  ASSERT_EQ(chmod((image + "/euid").c_str(), 04755), 0);
  // Two trees as an older daemon left them, open to everyone; the volume store is made later,
  // by the first volume.
  for (const char* tree : {"/var/lib/vesk/images", "/var/lib/vesk/containers"}) {
    ASSERT_TRUE(files::MkdirAll(tree));
    ASSERT_EQ(chmod(tree, 0755), 0);
  }
  ASSERT_FALSE(files::Exists("/var/lib/vesk/volumes"));
  ASSERT_TRUE(daemon_.Start());
  const std::string dir =
      Project("suid", "USE_IMAGE suid\nNAME suid\nVOLUME data:/data\nSTART_WITH [\"/loop.sh\"]\n");
  auto up = Vesk(dir, {"up"});
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  const auto exec = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"exec", "-name", "suid", "--"});
    return Vesk(dir, std::move(argv));
  };
  // The container's root makes set-user-ID copies in its own root and in its volume.
  auto made = exec({"sh", "-c", "for f in /mine /data/mine; do cp /euid $f; chmod 4755 $f; done"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // Inside, an unprivileged user still runs them as root.
  for (const char* file : {"/euid", "/mine", "/data/mine"}) {
    auto run = exec({"/euid", "-as", "65534", file});
    EXPECT_EQ(run.out, "euid 0\n") << file << ": " << run.err;
  }

  std::string id = Cmd({"ls", "/var/lib/vesk/containers"});
  ASSERT_TRUE(id.ends_with('\n')) << id;
  id.pop_back();
  const std::string root = "/var/lib/vesk/containers/" + id;
  for (const std::string& file : {image + "/euid", root + "/upper/mine", root + "/merged/mine",
                                  std::string("/var/lib/vesk/volumes/data/mine")}) {
    ASSERT_TRUE(files::Exists(file)) << file;
    auto run = testing::RunProgram(VESK_PRINT_EUID, {"-as", "65534", file});
    EXPECT_EQ(run.out, "") << file;
    EXPECT_EQ(run.err, file + ": Permission denied\n") << file;
  }
  for (const char* tree :
       {"/var/lib/vesk/images", "/var/lib/vesk/containers", "/var/lib/vesk/volumes"}) {
    struct stat st {};
    ASSERT_EQ(stat(tree, &st), 0) << tree;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << tree;
  }
  EXPECT_EQ(Vesk(dir, {"down"}).out, "Container stopped\n");
  ExpectNothingLeft();
}

// The soft and hard open-file limits of a process, as "soft hard".
std::string OpenFileLimits(pid_t pid) {
  std::istringstream lines(files::Read(fmt::format("/proc/{}/limits", pid)).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

TEST_F(StrayDescriptorsTest, TheDaemonsLimitsAreNotItsContainers) {
  // The service's limits: a soft limit of 1024 below a higher hard one, and a score of the
  // daemon's own for the out-of-memory killer (the unit's is negative, which needs a privilege a
  // test host may lack; any score but 0 shows whether a container inherits it).
  ASSERT_TRUE(daemon_.Start(
      "/var/run/vesk.sock", "/var/run/veskd.out",
      {"/usr/bin/prlimit", "--nofile=1024:8192", "/usr/bin/choom", "-n", "300", "--"}));
  EXPECT_EQ(OpenFileLimits(daemon_.pid()), "8192 8192");
  EXPECT_EQ(files::Read(fmt::format("/proc/{}/oom_score_adj", daemon_.pid())).value_or(""),
            "300\n");

  const std::string dir = Project("limits",
                                  "USE_IMAGE busybox\nNAME limits\n"
                                  "START_WITH [\"/loop.sh\"]\n");
  auto up = Vesk(dir, {"up"});
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  std::optional<container::Container> c;
  for (const auto& e : std::filesystem::directory_iterator(container::kStateDir)) {
    auto text = files::Read(e.path().string() + "/container.json");
    if (text) c = container::DecodeRecord(*text).value();
  }
  ASSERT_TRUE(c);
  EXPECT_EQ(OpenFileLimits(static_cast<pid_t>(c->Pid)), "1024 8192");
  // The container is the user's workload: the killer may pick it before the daemon.
  EXPECT_EQ(files::Read(fmt::format("/proc/{}/oom_score_adj", c->Pid)).value_or(""), "0\n");
  auto exec = Vesk(dir, {"exec", "-name", "limits", "--", "sh", "-c",
                         "ulimit -n; cat /proc/self/oom_score_adj"});
  EXPECT_EQ(exec.out, "1024\n0\n") << exec.err;
  EXPECT_EQ(Vesk(dir, {"down"}).out, "Container stopped\n");
}

class DownUpTest : public testing::RuntimeFixture {};

TEST_F(DownUpTest, PublishedPortAnswersAtOnceAfterEachDownAndUp) {
  const std::string web =
      Project("web",
              "USE_IMAGE busybox\nNAME web\nOPEN_PORT 8080:80\n"
              "START_WITH [\"sh\", \"-c\", \"trap 'exit 143' TERM; httpd -p 80 -h /www; "
              "while true; do sleep 0.1; done\"]\n");
  // Another container keeps the bridge up (its carrier on): the host's neighbour entries on it
  // are not flushed when the web container's port goes.
  const std::string other =
      Project("other", "USE_IMAGE busybox\nNAME other\nSTART_WITH [\"/loop.sh\"]\n");
  ASSERT_EQ(Vesk(other, {"up"}).exit_code, 0);
  for (int round = 0; round < 20; ++round) {
    auto up = Vesk(web, {"up"});
    ASSERT_EQ(up.exit_code, 0) << round << ": " << up.out << up.err;
    // httpd listens a moment after the start; each try waits at most 200 ms for an answer.
    const auto start = steady_clock::now();
    std::string page;
    while (page != "hello from web\n" && steady_clock::now() - start < std::chrono::seconds(1)) {
      process::Command get;
      get.argv = {"curl", "-sS", "-m", "1", "http://127.0.0.1:8080/"};
      get.timeout = std::chrono::seconds(1);
      auto done = process::Run(get);
      page = done && done->ok() ? done->out
                                : (done ? done->ExitError().message() + " " + done->err : "");
      if (page != "hello from web\n") std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_EQ(page, "hello from web\n") << "round " << round;
    auto down = Vesk(web, {"down"});
    ASSERT_EQ(down.out, "Container stopped\n") << round << ": " << down.err;
  }
  EXPECT_EQ(Vesk(other, {"down"}).out, "Container stopped\n");
  ExpectNothingLeft();
}

}  // namespace
}  // namespace vesk
