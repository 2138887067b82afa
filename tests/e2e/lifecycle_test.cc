// How containers stop and start again: the grace period of down and restart, a restart that
// brings the project back with its name, volumes and ports. The real veskd and vesk in the test
// sandbox.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "container/record.h"
#include "e2e/runtime_fixture.h"
#include "support/temp_dir.h"
#include "util/fd.h"

namespace vesk {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A process 1 that ignores the stop signal, as node or python without a handler does.
constexpr const char* kDeaf =
    "USE_IMAGE busybox\nNAME deaf\nOPEN_PORT 8091:80\nSTART_WITH [\"sh\", \"-c\", \"trap '' "
    "TERM; echo up; while true; do sleep 0.1; done\"]\n";

// The IDs of the live containers.
std::vector<std::string> Live() {
  std::vector<std::string> ids;
  // The error_code overload of the iterator does not throw when the containers directory is
  // missing; the loop then adds nothing, so an absent directory reads as no live containers.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/var/run/vesk/containers", ec))
    ids.push_back(e.path().filename().string());
  return ids;
}

container::Container Record(const std::string& id) {
  auto text = files::Read("/var/run/vesk/containers/" + id + "/container.json");
  EXPECT_TRUE(text) << id;
  // A missing or undecodable record fails the test through the EXPECTs above, but a default
  // Container is still returned, so the caller goes on and reports its own mismatches instead of
  // crashing.
  auto record = container::DecodeRecord(text.value_or("{}"));
  EXPECT_TRUE(record);
  return record.value_or(container::Container{});
}

// The client run in dir with its standard error on a terminal, as a person sees it; its standard
// output goes through a pipe.
struct Seen {
  std::string out;
  std::string err;
  int exit_code = -1;
};

Seen OnTerminal(const std::string& dir, const std::vector<std::string>& args) {
  Seen seen;
  // The client's standard error will be the slave end of a pseudo-terminal, so it sees a terminal
  // there, while the test reads what it wrote from the master end.
  Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid() || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) return seen;
  Fd slave(open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios t{};
  if (!slave.valid() || tcgetattr(slave.get(), &t) != 0) return seen;
  // Raw mode turns off output processing, so a "\n" reaches the master as is rather than as
  // "\r\n", and the expected strings compare byte for byte.
  cfmakeraw(&t);
  tcsetattr(slave.get(), TCSANOW, &t);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return seen;
  std::vector<std::string> argv = {testing::kVesk};
  argv.insert(argv.end(), args.begin(), args.end());
  // execv takes a null-terminated array of mutable char pointers; they point into argv, which
  // stays alive until the exec in the child.
  std::vector<char*> cargv;
  for (auto& a : argv)
    cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t pid = fork();
  // In the child, exit codes 126 and 127 follow the shell's convention for a failed chdir and a
  // failed exec, so a broken launch shows as a nonzero exit code.
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(slave.get(), STDERR_FILENO);
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv("PWD", dir.c_str(), 1);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  // The parent must close its copy of the write end, or read would never see end of file while the
  // pipe still had a writer.
  close(out[1]);
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    seen.out.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A client ended by a signal is reported as -1, the same as the initial value.
  seen.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The client has ended: all it wrote waits in the terminal.
  pollfd p{master.get(), POLLIN, 0};
  // The parent still holds the slave open, so the master never reports a hangup; the zero timeout
  // ends the loop as soon as nothing more is waiting.
  while (poll(&p, 1, 0) == 1) {
    const ssize_t n = read(master.get(), buf, sizeof buf);
    if (n <= 0) break;
    seen.err.append(buf, static_cast<std::size_t>(n));
  }
  return seen;
}

struct Timed {
  process::Completed result;
  milliseconds took;
};

class LifecycleTest : public testing::RuntimeFixture {
 protected:
  // The time covers the whole client run, process start included, so the tests' upper bounds leave
  // slack for that.
  Timed Time(const std::string& dir, std::vector<std::string> args) {
    const auto start = steady_clock::now();
    process::Completed r = Vesk(dir, std::move(args));
    return {r, std::chrono::duration_cast<milliseconds>(steady_clock::now() - start)};
  }
};

TEST_F(LifecycleTest, DownWaitsTheGivenTimeForAProgramThatIgnoresTheStopSignal) {
  const std::string dir = Project("deaf", kDeaf);
  // Each case pairs down arguments with a window for its wall time: with 0 seconds the program
  // that ignores TERM is killed at once, and with 2 seconds it must last at least 1.9 s.
  const struct {
    std::vector<std::string> args;
    milliseconds at_least, at_most;
  } cases[] = {
      {{"down", "-time", "0"}, milliseconds(0), milliseconds(1500)},
      {{"down", "-name", "deaf", "-time=2"}, milliseconds(1900), milliseconds(4500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Every case starts the project again, because the case before it ended it.
    ASSERT_EQ(Vesk(dir, {"up"}).exit_code, 0);
    const Timed down = Time(dir, c.args);
    EXPECT_EQ(down.result.out, "Container stopped\n");
    EXPECT_EQ(down.result.exit_code, 0) << down.result.err;
    EXPECT_GE(down.took, c.at_least);
    EXPECT_LE(down.took, c.at_most);
    EXPECT_TRUE(Live().empty());
  }
  EXPECT_EQ(Vesk(dir, {"down", "-time", "-1"}).err, "time must be 0 or more seconds\n");
  ExpectNothingLeft();
}

TEST_F(LifecycleTest, RestartBringsTheProjectBackWithItsNameVolumesAndPorts) {
  testing::TempDir data;
  const std::string dir =
      Project("again", std::string(kDeaf) + "VOLUME " + data.path() + ":/data\n");
  ASSERT_EQ(Vesk(dir, {"up"}).exit_code, 0);
  ASSERT_EQ(Live().size(), 1u);
  const std::string first = Live().front();
  const container::Container before = Record(first);

  // From elsewhere, by name: the project comes from the record, not the client's directory.
  const Timed restart = Time(projects_.path(), {"restart", "-name", "deaf", "-time", "1"});
  EXPECT_EQ(restart.result.exit_code, 0) << restart.result.err;
  // The output must start with "Container stopped", may have any number of lines in between, and
  // must end with the started line.
  EXPECT_TRUE(std::regex_search(restart.result.out,
                                std::regex("^Container stopped\n(.*\n)*Container \\S+ started\n")))
      << restart.result.out;
  // kDeaf ignores TERM, so a 1-second grace makes the restart take at least about one second.
  EXPECT_GE(restart.took, milliseconds(900));
  EXPECT_LE(restart.took, milliseconds(4500));
  ASSERT_EQ(Live().size(), 1u);
  const std::string second = Live().front();
  EXPECT_NE(second, first);
  const container::Container after = Record(second);
  EXPECT_EQ(after.Name, "deaf");
  // CmdPath equal to the project directory shows that the restart took the project from the
  // record, not from where the client ran.
  EXPECT_EQ(after.CmdPath, dir);
  EXPECT_EQ(after.Volumes, before.Volumes);
  EXPECT_EQ(after.Ports, before.Ports);
  EXPECT_EQ(Vesk(dir, {"exec", "-name", "deaf", "--", "ls", "-d", "/data"}).out, "/data\n");

  // From the project directory, killed at once.
  const Timed here = Time(dir, {"restart", "-time", "0"});
  EXPECT_EQ(here.result.exit_code, 0) << here.result.err;
  EXPECT_LE(here.took, milliseconds(2500));
  ASSERT_EQ(Live().size(), 1u);
  EXPECT_NE(Live().front(), second);

  // An unknown name fails the restart with exit code 1.
  EXPECT_EQ(Vesk(dir, {"restart", "-name", "nobody"}).exit_code, 1);
  EXPECT_EQ(Vesk(dir, {"down", "-time", "0"}).out, "Container stopped\n");
  // Ended: its project is started again, with nothing to stop.
  const process::Completed ended = Vesk(projects_.path(), {"restart", "-name", "deaf"});
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_EQ(ended.out.find("Container stopped"), std::string::npos) << ended.out;
  ASSERT_EQ(Live().size(), 1u);
  EXPECT_EQ(Record(Live().front()).Name, "deaf");
  EXPECT_EQ(Vesk(dir, {"down", "-time", "0"}).out, "Container stopped\n");
  // Nothing runs any more from the projects directory itself, so a restart there without a name
  // has nothing to act on.
  EXPECT_EQ(Vesk(projects_.path(), {"restart"}).err, "no containers started from this directory\n");
  ExpectNothingLeft();
}

TEST_F(LifecycleTest, ATerminalIsToldHowTheLastContainerEndedAndWhatAFailedStartWrote) {
  const std::string crash =
      Project("crash",
              "USE_IMAGE busybox\nNAME crash\nSTART_WITH [\"sh\", \"-c\", \"echo up; sleep 1; "
              "exit 5\"]\n");
  ASSERT_EQ(Vesk(crash, {"up"}).exit_code, 0);
  // The crash container exits about a second after it starts; this waits up to 250 × 20 ms = 5 s
  // for it to end.
  ASSERT_TRUE([] {
    for (int i = 0; i < 250 && !Live().empty(); ++i)
      std::this_thread::sleep_for(milliseconds(20));
    return Live().empty();
  }());
  // Through a pipe: the error alone, as before (with no container at all, or others running).
  const process::Completed piped = Vesk(crash, {"logs"});
  EXPECT_EQ(piped.exit_code, 1);
  EXPECT_EQ(piped.err, "no containers found\n");
  const Seen logs = OnTerminal(crash, {"logs"});
  EXPECT_EQ(logs.exit_code, 1);
  EXPECT_EQ(logs.out, "");
  // The piped error is used as the start of the pattern; "no containers found\n" holds no regex
  // metacharacters, so it matches literally.
  EXPECT_TRUE(std::regex_match(
      logs.err, std::regex(piped.err + "The last container of this directory, [0-9]+-[0-9]+, "
                                       "ended: exit status 5; see its logs with: vesk logs "
                                       "-previous\n")))
      << logs.err;
  // A name no container has keeps its error alone.
  EXPECT_EQ(OnTerminal(crash, {"logs", "-name", "nobody"}).err.find("The last"), std::string::npos);

  // A typo in the command: the reason is in what the program wrote, the last 20 lines of it.
  const std::string typo =
      Project("typo",
              "USE_IMAGE busybox\nNAME typo\nSTART_WITH [\"sh\", \"-c\", \"for i in $(seq 1 30); "
              "do echo line $i; done; echo 'sh: nod: not found' >&2; exit 127\"]\n");
  // Through a pipe, a failed up prints only its first error line.
  EXPECT_EQ(Vesk(typo, {"up"}).err, "process died immediately: exit status 127\n");
  std::string last;
  for (int i = 12; i <= 30; ++i)
    last += "line " + std::to_string(i) + "\n";
  const Seen up = OnTerminal(typo, {"up"});
  EXPECT_EQ(up.exit_code, 1);
  EXPECT_EQ(up.err,
            "process died immediately: exit status 127\nThe program's last lines:\n" + last +
                "sh: nod: not found\nsee what the program printed with: vesk logs -previous\n");
  ExpectNothingLeft();
}

TEST_F(LifecycleTest, EndedContainersInPsInspectRmAndLogs) {
  const std::string crash =
      Project("crash",
              "USE_IMAGE busybox\nNAME crash\nSTART_WITH [\"sh\", \"-c\", \"echo crashing; sleep "
              "1; exit 3\"]\n");
  // Killed at once by a stop without grace: SIGKILL.
  const std::string killed =
      Project("killed", "USE_IMAGE busybox\nNAME killed\nSTART_WITH [\"sleep\", \"1000\"]\n");
  const std::string deaf = Project("deaf", kDeaf);
  ASSERT_EQ(Vesk(crash, {"up"}).exit_code, 0);
  ASSERT_EQ(Vesk(killed, {"up"}).exit_code, 0);
  // A stop with no grace sends SIGKILL, which ps later words as "killed by signal 9".
  ASSERT_EQ(Vesk(killed, {"down", "-time", "0"}).exit_code, 0);
  ASSERT_EQ(Vesk(deaf, {"up"}).exit_code, 0);
  // Both ended, and the supervision has worded how (after the stop returned, for the kill).
  ASSERT_TRUE([&] {
    for (int i = 0; i < 250; ++i) {
      if (Live().size() == 1 &&
          Vesk(deaf, {"ps", "-a"}).out.find("killed by signal") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }());
  // The one container still alive is the deaf one.
  const std::string running = Live().front();

  // The specified listing stays as it was: only the running one.
  const std::string ps = Vesk(deaf, {"ps"}).out;
  EXPECT_NE(ps.find(running), std::string::npos);
  EXPECT_EQ(ps.find("crash"), std::string::npos);

  const process::Completed all = Vesk(deaf, {"ps", "-a"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_TRUE(std::regex_search(
      all.out, std::regex("^ID +NAME +IMAGE +STATUS +CMD\n" + running +
                          " +deaf +busybox +running (less than a second|[0-9]+ seconds?) +sh -c")))
      << all.out;
  EXPECT_TRUE(std::regex_search(
      all.out,
      std::regex("\n[0-9]+-[0-9]+ +killed +busybox +killed by signal 9, [^\n]* ago +sleep 1000")))
      << all.out;
  EXPECT_TRUE(std::regex_search(
      all.out, std::regex("\n([0-9]+-[0-9]+) +crash +busybox +exited \\(3\\) [^\n]* ago +sh")))
      << all.out;
  const std::string ids = Vesk(deaf, {"ps", "-a", "-q"}).out;
  // With -q, the running ID comes first, followed by the two ended IDs.
  EXPECT_TRUE(std::regex_match(ids, std::regex(running + "\n([0-9]+-[0-9]+\n){2}"))) << ids;
  EXPECT_EQ(Vesk(deaf, {"ps", "-q"}).out, running + "\n");

  // logs by name finds the ended one; a name no container had keeps its error.
  const process::Completed logs = Vesk(projects_.path(), {"logs", "-name", "crash"});
  EXPECT_EQ(logs.exit_code, 0) << logs.err;
  EXPECT_TRUE(std::regex_match(
      logs.out, std::regex("crashing\nContainer [0-9]+-[0-9]+ ended: exit status 3\n")))
      << logs.out;
  const process::Completed nobody = Vesk(projects_.path(), {"logs", "-name", "nobody"});
  EXPECT_EQ(nobody.exit_code, 1);
  EXPECT_NE(nobody.err, "");

  const std::string inspect = Vesk(projects_.path(), {"inspect", "-name", "crash"}).out;
  for (const std::string& part :
       std::vector<std::string>{"\"name\": \"crash\"", "\"status\": \"exited\"", "\"exit_code\": 3",
                                "\"signal\": null", "\"project\": \"" + crash + "\""}) {
    EXPECT_NE(inspect.find(part), std::string::npos) << part << "\n" << inspect;
  }
  const std::string live = Vesk(deaf, {"inspect"}).out;
  for (const char* part :
       {"\"status\": \"running\"", "\"ports\": [\n    \"8091:80\"\n  ]", "\"exit_code\": null"}) {
    EXPECT_NE(live.find(part), std::string::npos) << part << "\n" << live;
  }
  EXPECT_NE(Vesk(killed, {"inspect"}).out.find("\"signal\": 9"), std::string::npos);

  // rm: a running container is refused; an ended one goes with its logs.
  const process::Completed refused = Vesk(deaf, {"rm", "-name", "deaf"});
  EXPECT_EQ(refused.exit_code, 1);
  // The refusal names the container by the first 12 characters of its ID.
  EXPECT_EQ(refused.err, "container " + running.substr(0, 12) +
                             " is running; stop it first with: vesk down -name deaf\n");
  EXPECT_EQ(Live().size(), 1u);
  const process::Completed rm = Vesk(projects_.path(), {"rm", "-name", "crash"});
  EXPECT_EQ(rm.exit_code, 0) << rm.err;
  EXPECT_TRUE(std::regex_match(rm.out, std::regex("Container [0-9]+-[0-9]+ removed\n"))) << rm.out;
  // rm also removed the ended container's logs, so reading the previous logs now fails.
  EXPECT_EQ(Vesk(crash, {"logs", "-previous"}).exit_code, 1);
  // A second rm finds no ended container left with that name.
  EXPECT_EQ(Vesk(projects_.path(), {"rm", "-name", "crash"}).err,
            "no ended container named \"crash\"\n");
  EXPECT_EQ(Vesk(deaf, {"down", "-time", "0"}).out, "Container stopped\n");
  ExpectNothingLeft();
}

}  // namespace
}  // namespace vesk
