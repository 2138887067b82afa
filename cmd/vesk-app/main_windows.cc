// VeskApp: the Windows dashboard. Everything but the window plumbing is app::Main.
#include <windows.h>

#include "app/main.h"
#include "app/wsl_distro.h"
#include "cmd/vesk-app/plumbing_windows.h"
#include "desktop/account.h"
#include "desktop/http.h"
#include "desktop/win_windows.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace vesk;
  // Runs before any of the objects below are built.
  desktop::win::RestrictDllSearch();
  desktop::Host& host = desktop::SystemHost();
  app::WSLDistro distro(host);
  app::win::Machine machine;
  desktop::AccountClient account(desktop::SystemHttp(), desktop::AccountBaseURL(host.env));
  app::win::Platform platform(host);
  // The host, distro, machine and account client are passed together to app::Main, and platform
  // supplies the window plumbing.
  return app::Main(platform, {host, distro, machine, account});
}
