#include "network/iptables_client.h"

#include <fmt/ranges.h>

#include <sstream>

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

}  // namespace

Result<IPTables> IPTables::New() {
  if (auto v = RunIPTables({"--version"}); !v) return Fail(v.error());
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
