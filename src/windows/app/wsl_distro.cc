/*
 * Adapts the Distro interface to the desktop package's free functions. Each call passes the stored
 * Host reference, the class's only state, straight through.
 */
#include "app/wsl_distro.h"

namespace vesk::app {

bool WSLDistro::Ready() {
  return desktop::DistroReady(host_);
}
bool WSLDistro::DaemonRunning() {
  return desktop::DaemonRunning(host_);
}
Status WSLDistro::StartDaemon(std::stop_token stop) {
  return desktop::StartDaemon(host_, std::move(stop));
}
Status WSLDistro::StopDaemon() {
  return desktop::StopDaemon(host_);
}
desktop::WSLRun WSLDistro::Linux(const std::string& cwd, const std::vector<std::string>& args) {
  return desktop::Linux(host_, cwd, args);
}
desktop::WSLRun WSLDistro::Veskd(const std::vector<std::string>& args) {
  // The daemon's path goes first, so the caller's arguments follow it as its own, in the order
  // given.
  std::vector<std::string> command{std::string(desktop::kDaemonPath)};
  command.insert(command.end(), args.begin(), args.end());
  return desktop::DistroExec(host_, command);
}
desktop::Inventory WSLDistro::ReadInventory() {
  return desktop::ReadInventory(host_);
}

}  // namespace vesk::app
