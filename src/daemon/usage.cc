/*
 * Builds veskd's help and version text from one table, so the command listing and each command's
 * page share their entries. HelpOrVersion looks at the first argument for a version flag, a help
 * flag or the word help. Only after that does it check the second argument for a help flag.
 * Anything else yields nothing, and the command runs.
 */
#include "daemon/usage.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "util/version.h"

namespace vesk::daemon::cli {
namespace {

struct Entry {
  std::string_view command;
  std::string_view brief;
  std::string_view summary;
};

constexpr std::array kCommands = {
    Entry{"up", "prepare the host and serve the control socket (as root)",
          "Prepare the host (forwarding, the nat chain, clean-up of an earlier run, the\n"
          "networks and their DNS servers) and serve the control socket until stopped.\n"
          "Runs in the foreground and must run as root."},
    Entry{"down", "stop the running daemon",
          "Stop the running daemon named by its pid file. Containers keep running."},
    Entry{"status", "check that the daemon answers",
          "Check that the daemon answers on its socket; exit status 0 when it does."},
    Entry{"doctor", "check the host and say how to fix each problem (as root)",
          "Check what the daemon needs of the host, with or without a running daemon: one\n"
          "line per check, OK, WARN or FAIL, with the fix for each problem. Exit status 1\n"
          "when a check fails."},
};

// Only these three spellings count, whether first or right after a command name.
bool IsHelp(std::string_view arg) {
  return arg == "-h" || arg == "-help" || arg == "--help";
}

std::string General() {
  std::string out = "Usage: veskd <command>\n\nCommands:\n";
  for (const Entry& e : kCommands)
    out += fmt::format("  {:<8}{}\n", e.command, e.brief);
  out +=
      "\nRun \"veskd help COMMAND\" or \"veskd COMMAND -h\" for a command's help;\n"
      "\"veskd --version\" prints the version.\n";
  return out;
}

std::optional<std::string> Command(std::string_view name) {
  for (const Entry& e : kCommands) {
    if (e.command == name) return fmt::format("Usage: veskd {}\n\n{}\n", e.command, e.summary);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> HelpOrVersion(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  const std::string& first = args[0];
  if (first == "--version" || first == "-version") {
    return fmt::format("veskd version {}\n", Version());
  }
  if (IsHelp(first)) return General();
  if (first == "help") {
    if (args.size() < 2) return General();
    // Help for an unknown command name falls back to the general text rather than to nothing.
    return Command(args[1]).value_or(General());
  }
  // Only the word right after the command counts: later words are the command's to ignore.
  if (args.size() >= 2 && IsHelp(args[1])) return Command(first);
  return std::nullopt;
}

}  // namespace vesk::daemon::cli
