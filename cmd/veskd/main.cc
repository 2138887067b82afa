// veskd: the root daemon. One process serves the control socket for as long as it runs.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <string_view>

#include "container/init.h"
#include "daemon/daemon.h"
#include "daemon/teardown.h"
#include "daemon/usage.h"
#include "resources/log_writer.h"

int main(int argc, char** argv) {
  // Re-executed as a container's first process: nothing of the daemon may run.
  if (vesk::container::IsInitProcess()) vesk::container::ContainerInit(argc, argv);
  // Or as the writer of a container's output log.
  if (vesk::resources::IsLogWriter()) vesk::resources::LogWriterMain(argc, argv);
  // A client that hangs up mid-reply must not take the daemon down with it.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    fmt::print("Usage: veskd <up|down|status>\n");
    return 1;
  }
  if (auto text = vesk::daemon::cli::HelpOrVersion({argv + 1, argv + argc})) {
    fmt::print("{}", *text);
    return 0;
  }
  const std::string_view command = argv[1];
  vesk::Status result;
  if (command == "up") {
    result = vesk::daemon::cli::Up();
  } else if (command == "down") {
    result = vesk::daemon::cli::Down();
  } else if (command == "status") {
    result = vesk::daemon::cli::Status();
  } else if (command == "doctor") {
    result = vesk::daemon::cli::Doctor();
  } else if (command == "teardown") {
    // The package's removal step; not in the help. It takes no words: a "-h" after it must not
    // take the host's setup apart.
    if (argc != 2) {
      fmt::print("Usage: veskd teardown\n");
      return 1;
    }
    result = vesk::daemon::cli::TearDown();
  } else {
    fmt::print("Unknown command: {}\n", command);
    return 1;
  }
  std::fflush(stdout);
  if (!result) {
    fmt::print(stderr, "Error: {}\n", result.error().message());
    return 1;
  }
  return 0;
}
