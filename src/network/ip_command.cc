#include "network/ip_command.h"

#include "util/process.h"

namespace vesk::network::ipcmd {
namespace {

// A failed change is explained by what the tool printed; an exit without output by its status.
Status RunCombined(std::vector<std::string> argv) {
  process::Command cmd;
  cmd.argv = std::move(argv);
  cmd.capture = process::Capture::kCombined;
  auto done = process::Run(cmd);
  if (!done) return Fail(done.error());
  if (done->ok()) return {};
  std::string text = done->out;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  if (text.empty()) return Fail(done->ExitError());
  return Fail(Error(std::move(text)));
}

}  // namespace

Result<std::string> RouteShow4() {
  return process::Output({"ip", "-4", "route", "show"});
}

bool LinkShow(const std::string& name) {
  process::Command cmd;
  cmd.argv = {"ip", "link", "show", name};
  auto done = process::Run(cmd);
  return done && done->ok();
}

void LinkDel(const std::string& name) {
  process::Command cmd;
  cmd.argv = {"ip", "link", "del", name};
  (void)process::Run(cmd);
}

Status AddVethPair(const std::string& name, const std::string& peer) {
  return RunCombined({"ip", "link", "add", name, "type", "veth", "peer", "name", peer});
}

Status SetMaster(const std::string& name, const std::string& bridge) {
  return RunCombined({"ip", "link", "set", name, "master", bridge});
}

Status SetUp(const std::string& name) {
  return RunCombined({"ip", "link", "set", name, "up"});
}

Status SetNetns(const std::string& name, int pid) {
  return RunCombined({"ip", "link", "set", name, "netns", std::to_string(pid)});
}

Status InNetns(int pid, const std::vector<std::string>& ipArgs) {
  std::vector<std::string> argv = {"nsenter", "-t", std::to_string(pid), "-n", "ip"};
  argv.insert(argv.end(), ipArgs.begin(), ipArgs.end());
  return RunCombined(std::move(argv));
}

std::vector<std::string> ExecArgv(int pid, const std::vector<std::string>& cmd) {
  // -r and -w: the target's root and working directory. Entering the mount namespace alone
  // gives the namespace's root, which is the host's when the daemon itself runs chrooted.
  std::vector<std::string> argv = {
      "nsenter", "-t", std::to_string(pid), "-m", "-u", "-i", "-n", "-p", "-r", "-w", "--"};
  argv.insert(argv.end(), cmd.begin(), cmd.end());
  return argv;
}

}  // namespace vesk::network::ipcmd
