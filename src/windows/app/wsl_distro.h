// The app's Linux side on Windows: every call is a wsl.exe run into the distribution "Vesk".
#pragma once

#include "app/seams.h"
#include "desktop/host.h"

namespace vesk::app {

class WSLDistro final : public Distro {
 public:
  explicit WSLDistro(desktop::Host& host) : host_(host) {}
  bool Ready() override;
  bool DaemonRunning() override;
  Status StartDaemon(std::stop_token stop) override;
  Status StopDaemon() override;
  desktop::WSLRun Linux(const std::string& cwd, const std::vector<std::string>& args) override;
  desktop::WSLRun Veskd(const std::vector<std::string>& args) override;
  desktop::Inventory ReadInventory() override;

 private:
  desktop::Host& host_;
};

}  // namespace vesk::app
