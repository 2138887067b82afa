#include "client/run.h"

#include <fmt/format.h>
#include <unistd.h>

#include "client/compose.h"
#include "client/ended_hints.h"
#include "client/help.h"
#include "client/parse.h"
#include "util/flags.h"

namespace vesk::client {
namespace {

// `vesk help [COMMAND...]`: the overview, or the help `vesk COMMAND -h` prints.
Status Help(std::vector<std::string> words, Console& console) {
  if (words.empty()) {
    console.out.Write(GeneralHelp());
    return {};
  }
  if (words.front() == "compose") return runCompose({"-h"}, console);
  words.emplace_back("-h");
  Result<Request> request = parse(words, console.err, console.out);
  if (!request && request.error().Is(flags::ErrHelp())) return {};
  if (!request) return Fail(request.error());
  // A command that takes its words as arguments (exec) parsed them instead.
  console.out.Write(CommandHelp(words.front(), flags::FlagSet(words.front())));
  return {};
}

}  // namespace

Status run(const std::vector<std::string>& args, Console& console) {
  if (!args.empty()) {
    const std::string& first = args.front();
    if (IsHelpFlag(first)) {
      console.out.Write(GeneralHelp());
      return {};
    }
    if (first == "compose") return runCompose({args.begin() + 1, args.end()}, console);
    if (first == "help") return Help({args.begin() + 1, args.end()}, console);
    if (first == "--version" || first == "-version") {
      console.out.Write(VersionText());
      return {};
    }
  }
  Result<Request> request = parse(args, console.err, console.out);
  if (!request && request.error().Is(flags::ErrHelp())) return {};
  if (!request) return Fail(request.error());

  // A stop may take the whole grace period; say so rather than look stuck.
  const bool stops = request->op == "DOWN" || request->op == "RESTART";
  if (stops && console.hints && request->time != 0) {
    console.err.Write(fmt::format("Waiting up to {} s for the program to stop...\n",
                                  request->time < 0 ? 10 : request->time));
  }
  // Tables refreshed in place are for a terminal; a pipe gets one table.
  if (request->op == "STATS" && request->follow && isatty(STDOUT_FILENO) == 0) {
    request->follow = false;
  }
  // Followed lines must show as they come, also in a pipe.
  if (request->follow) console.live = true;
  if (request->interactive) return callInteractive(*request, console);
  Status done = call(*request, console);
  if (done || !console.hints) return done;
  const bool starts = request->op == "UP" || request->op == "RESTART";
  const std::string& why = done.error().message();
  if (starts && why.starts_with("process died immediately")) {
    return ExplainFailedStart(*request, done.error(), console);
  }
  // Only the container of the directory: a name or ID that is not running says so itself.
  if (request->op == "LOGS" && !request->previous && request->hash.empty() &&
      request->name.empty() &&
      (why == "no containers found" || why.starts_with("no containers started from"))) {
    return ExplainNoContainer(*request, done.error(), console);
  }
  return done;
}

}  // namespace vesk::client
