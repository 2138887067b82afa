#include "network/iptables_client.h"

#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>

#include "util/process.h"

namespace vesk::network {
namespace {

// One run; exit status 1 of a presence test means "absent", so the caller gets the status.
Result<process::Completed> Run(std::vector<std::string> args) {
  process::Command cmd;
  cmd.argv = {"iptables"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  return process::Run(cmd);
}

Error RunError(const std::vector<std::string>& args, const process::Completed& done) {
  std::string err = done.err;
  while (!err.empty() && err.back() == '\n')
    err.pop_back();
  return Errorf("running [iptables {}]: {}: {}", fmt::join(args, " "), done.ExitError().message(),
                err);
}

std::vector<std::string> RuleArgs(const std::string& table, const std::string& op,
                                  const std::string& chain, const std::vector<std::string>& rule) {
  std::vector<std::string> args = {"-t", table, op, chain};
  args.insert(args.end(), rule.begin(), rule.end());
  args.push_back("--wait");
  return args;
}

// The program `iptables` names on the search path, identified by where it is and what it is.
struct Program {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  bool operator==(const Program& o) const {
    return path == o.path && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// The first executable regular file of that name on PATH, as the runner's search finds it.
std::optional<Program> Locate(const std::string& name) {
  const char* env = std::getenv("PATH");
  const std::string_view dirs = env != nullptr ? env : "/bin:/usr/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const auto colon = std::min(dirs.find(':', start), dirs.size());
    const std::string_view dir = dirs.substr(start, colon - start);
    start = colon + 1;
    const std::string path = fmt::format("{}/{}", dir.empty() ? "." : dir, name);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) {
      continue;
    }
    return Program{path, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  return std::nullopt;
}

}  // namespace

Result<IPTables> IPTables::New() {
  // `iptables --version` answers from the program alone, and a manager is made for every start
  // and stop: once it succeeded, the same program file answers the same, so it is run again only
  // when the search path leads to another file or the file changed.
  static std::mutex mu;
  static std::optional<Program> works;
  const auto program = Locate("iptables");
  {
    std::lock_guard lock(mu);
    if (program && works == program) return IPTables();
  }
  if (auto v = RunIPTables({"--version"}); !v) return Fail(v.error());
  std::lock_guard lock(mu);
  works = program;
  return IPTables();
}

Result<std::vector<std::string>> IPTables::ListChains(const std::string& table) const {
  const std::vector<std::string> args = {"-t", table, "-S", "--wait"};
  auto done = Run(args);
  if (!done) return Fail(done.error());
  if (!done->ok()) return Fail(RunError(args, *done));
  // Built-in chains are listed as "-P NAME POLICY", user chains as "-N NAME".
  std::vector<std::string> chains;
  std::istringstream lines(done->out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("-P ") || line.starts_with("-N ")) {
      std::istringstream fields(line.substr(3));
      std::string name;
      if (fields >> name) chains.push_back(name);
    }
  }
  return chains;
}

Status IPTables::NewChain(const std::string& table, const std::string& chain) const {
  return RunIPTables({"-t", table, "-N", chain, "--wait"});
}

Result<bool> IPTables::Exists(const std::string& table, const std::string& chain,
                              const std::vector<std::string>& rule) const {
  const auto args = RuleArgs(table, "-C", chain, rule);
  auto done = Run(args);
  if (!done) return Fail(done.error());
  if (done->ok()) return true;
  if (done->signal == 0 && done->exit_code == 1) return false;
  return Fail(RunError(args, *done));
}

Status IPTables::AppendUnique(const std::string& table, const std::string& chain,
                              const std::vector<std::string>& rule) const {
  auto present = Exists(table, chain, rule);
  if (!present) return Fail(present.error());
  if (*present) return {};
  return RunIPTables(RuleArgs(table, "-A", chain, rule));
}

Status RunIPTables(const std::vector<std::string>& args) {
  auto done = Run(args);
  if (!done) return Fail(done.error());
  if (!done->ok()) return Fail(RunError(args, *done));
  return {};
}

}  // namespace vesk::network
