// vesk: the command-line client of veskd.
#include <unistd.h>

#include <string>
#include <vector>

#include "client/run.h"
#include "util/stream.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  vesk::FdStream out(STDOUT_FILENO);
  vesk::FdStream err(STDERR_FILENO);
  // Each stream is tested on its own, so output piped to a file while errors stay on a terminal
  // gets a separate setting for each.
  vesk::client::Console console{out, err, ::isatty(STDOUT_FILENO) == 1,
                                ::isatty(STDERR_FILENO) == 1};
  const vesk::Status status = vesk::client::run(args, console);
  // An exit status set on the console during the run takes precedence over the returned Status,
  // whether that succeeded or failed.
  if (console.exit_status) return *console.exit_status;
  if (status) return 0;
  // Errors that are ErrRemote exit 1 without a message printed here; any other failure prints its
  // message first.
  if (!status.error().Is(vesk::client::ErrRemote())) err.Write(status.error().message() + "\n");
  return 1;
}
