// Starts one `vesk` client per project directory at the same moment and prints, per directory,
// the milliseconds from the common start to that client's end and its exit status. Driven by
// bench/runtime_bench.sh: a shell launching ten clients through subshells and `date` spends as
// much CPU as the daemon it measures, and that CPU would be counted as the daemon's latency.
// Usage: vesk_start_clients VESK COMMAND DIR...
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 4) {
    fmt::print(stderr, "usage: vesk_start_clients VESK COMMAND DIR...\n");
    return 2;
  }
  const char* vesk = argv[1];
  const char* command = argv[2];
  struct Client {
    std::string dir;
    double ms = 0;
    int status = -1;
  };
  std::vector<Client> clients;
  std::map<pid_t, std::size_t> running;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 3; i < argc; ++i) {
    clients.push_back({argv[i]});
    const std::string out = clients.back().dir + "/client.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, argv[i]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    char* child_argv[] = {const_cast<char*>(vesk), const_cast<char*>(command), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, vesk, &actions, nullptr, child_argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      fmt::print(stderr, "vesk_start_clients: cannot start {}: error {}\n", vesk, rc);
      return 1;
    }
    running[pid] = clients.size() - 1;
  }
  while (!running.empty()) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) break;
    const auto it = running.find(pid);
    if (it == running.end()) continue;
    Client& c = clients[it->second];
    c.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    running.erase(it);
  }
  for (const auto& c : clients)
    fmt::print("{} {:.1f} {}\n", c.dir, c.ms, c.status);
  return 0;
}
