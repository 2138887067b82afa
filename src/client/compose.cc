/*
 * Runs `vesk compose` on the client. Leading flags pick the compose files and project name, the
 * project is loaded with the process environment and checked, and the first remaining word chooses
 * a subcommand. Each subcommand parses its own flags and then sends the daemon one request per
 * service, through call() when the reply is shown or Capture() when it is read as text. Up builds
 * or imports images and starts services in start order, Down stops them in reverse, and Logs
 * -follow runs one thread per service that share one output lock.
 */
#include "client/compose.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "client/help.h"
#include "client/workdir.h"
#include "compose/order.h"
#include "compose/output.h"
#include "compose/project.h"
#include "compose/translate.h"
#include "util/flags.h"
#include "util/path.h"

// Read by Environment() so that compose variables are filled from the caller's own environment.
extern char** environ;

namespace vesk::client {
namespace {

// Filled by ParseGlobal; rest[0] is the subcommand name, so every subcommand parses its flags from
// rest[1] on.
struct Global {
  std::vector<std::string> files;
  std::string name;
  std::vector<std::string> rest;  // the command and its words
};

const char* kUsage =
    "Usage: vesk compose [-f FILE]... [-p NAME] up [-wait] [-no-build] [SERVICE...] | down [-v] "
    "[-time S] | ps [-a] | logs [-follow] [-tail N] [SERVICE...] | restart [SERVICE...] | config "
    "[-format json|yaml]";

// Consumes flags until the first word that is not a flag, or past "--"; a value comes after "=" or
// is the next word. Example: ["--file=a.yml", "-p", "web", "up", "-wait"] gives files {a.yml},
// name "web", rest {up, -wait}. -f may repeat and accumulates; a later -p replaces an earlier one.
// An empty rest fails with the usage text.
Result<Global> ParseGlobal(const std::vector<std::string>& args) {
  Global g;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    // The command word ends the global flags; any flag after it belongs to the subcommand.
    if (!a.starts_with("-")) break;
    // One dash is dropped so that "--file" and "-file" are matched against the same names.
    if (a.starts_with("--")) a.erase(0, 1);
    std::string value;
    const std::size_t eq = a.find('=');
    std::string flag = a.substr(0, eq);
    if (flag != "-f" && flag != "-file" && flag != "-p" && flag != "-project-name") {
      return Fail(Errorf("compose: unknown flag {}\n{}", args[i], kUsage));
    }
    if (eq != std::string::npos) {
      value = a.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Fail(Errorf("compose: flag needs an argument: {}", args[i]));
    }
    if (flag == "-f" || flag == "-file") {
      g.files.push_back(value);
    } else {
      g.name = value;
    }
  }
  // i now indexes the first word not consumed as a flag or value.
  g.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (g.rest.empty()) return Fail(Error(kUsage));
  return g;
}

// Entries without "=" are skipped; for a repeated name, emplace keeps the first value.
std::map<std::string, std::string> Environment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos) out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

// Every command that loads the project also runs compose::Check, so each sees a checked project;
// Down, Ps and Logs pass allProfiles true, the others false.
Result<compose::Project> LoadProject(const Global& g, bool allProfiles) {
  auto cwd = WorkingDirectory();
  if (!cwd) return Fail(cwd.error());
  compose::LoadRequest request{.cwd = *cwd,
                               .files = g.files,
                               .name = g.name,
                               .environment = Environment(),
                               .allProfiles = allProfiles};
  auto project = compose::Load(request);
  if (!project) return Fail(project.error());
  if (auto st = compose::Check(*project); !st) return Fail(st.error());
  return project;
}

// The project goes to the output and the unsupported keys to the error stream, so redirected
// output holds only the formatted project.
Status Config(const Global& g, Console& console) {
  flags::FlagSet fs("compose config");
  fs.SetOutput(console.err);
  const std::string& format = fs.String("format", "yaml", "json or yaml");
  if (auto st = fs.Parse({g.rest.begin() + 1, g.rest.end()}); !st) return st;
  if (format != "json" && format != "yaml") return Fail(Error("format must be json or yaml"));
  auto project = LoadProject(g, false);
  if (!project) return Fail(project.error());
  // What the model leaves out is said, not dropped in silence.
  for (const auto& key : project->unsupported)
    console.err.Write(key + "\n");
  console.out.Write(format == "json" ? compose::FormatJSON(*project)
                                     : compose::FormatYAML(*project));
  return {};
}

// Returns the positional words left after the subcommand's flags; a parse error is reported on
// console.err.
Result<std::vector<std::string>> SubcommandFlags(flags::FlagSet& fs, const Global& g,
                                                 Console& console) {
  fs.SetOutput(console.err);
  if (auto st = fs.Parse({g.rest.begin() + 1, g.rest.end()}); !st) return Fail(st.error());
  return fs.Args();
}

// A request whose output is wanted as text rather than shown.
Result<std::string> Capture(const Request& request) {
  StringStream out, err;
  Console quiet{out, err};
  if (auto st = call(request, quiet); !st) return Fail(st.error());
  return out.str();
}

// Writes each whole line with a prefix, the lines of several services kept apart by one lock.
class PrefixStream final : public Stream {
 public:
  PrefixStream(Stream& to, std::mutex& lock, std::string prefix)
      : to_(to), lock_(lock), prefix_(std::move(prefix)) {}
  ~PrefixStream() override { Flush(); }
  PrefixStream(const PrefixStream&) = delete;
  PrefixStream& operator=(const PrefixStream&) = delete;

  void Write(std::string_view text) override {
    held_.append(text);
    std::string lines;
    std::size_t nl;
    while ((nl = held_.find('\n')) != std::string::npos) {
      lines += prefix_ + held_.substr(0, nl + 1);
      held_.erase(0, nl + 1);
    }
    // Lines are assembled before the lock is taken, so the shared lock is held only for the single
    // write.
    if (lines.empty()) return;
    std::lock_guard guard(lock_);
    to_.Write(lines);
  }
  void Flush() {
    if (held_.empty()) return;
    std::lock_guard guard(lock_);
    to_.Write(prefix_ + held_ + "\n");
    held_.clear();
  }

 private:
  Stream& to_;
  std::mutex& lock_;
  std::string prefix_;
  std::string held_;
};

// The services a command names, each checked, or every service.
Result<std::vector<std::string>> Named(const compose::Project& p,
                                       const std::vector<std::string>& words) {
  for (const auto& w : words) {
    if (!p.services.contains(w)) return Fail(Errorf("no such service: {}", w));
  }
  if (!words.empty()) return words;
  std::vector<std::string> all;
  for (const auto& [name, s] : p.services)
    all.push_back(name);
  return all;
}

// An image named by a reference is brought in under its store name, once.
Status EnsureImages(const compose::Project& p, const std::vector<std::string>& order,
                    Console& console) {
  // The image listing is fetched at most once, and only when some service names an image by
  // reference; the leading "\n" lets the first line match the same "\n"+name search as every other
  // line.
  std::optional<std::string> listing;
  for (const auto& name : order) {
    const compose::Service& s = p.services.at(name);
    if (s.build) continue;  // built before its start, or left to UP with -no-build
    const std::string store = compose::StoreName(s.image);
    if (store == s.image) continue;  // a store name: UP brings it in as for a VeskFile
    if (!listing) {
      auto list = Capture({.op = "IMAGE_LIST"});
      if (!list) return Fail(list.error());
      listing = "\n" + *list;
    }
    // The name must start a line and be followed by a blank, so a name that is only the start of a
    // longer one does not count as present.
    if (listing->find("\n" + store + " ") != std::string::npos ||
        listing->find("\n" + store + "\t") != std::string::npos) {
      continue;
    }
    console.out.Write(fmt::format("Importing {} as {}\n", s.image, store));
    if (auto st = call({.op = "IMAGE_IMPORT", .name = store, .ref = s.image}, console); !st) {
      return Fail(Wrap(st.error(), fmt::format("service {}: image {}", name, s.image)));
    }
    *listing += store + " \n";
  }
  return {};
}

// A service's image made from its build section as `vesk build` makes it; a rebuild with nothing
// changed comes from the step cache and gives the same image. A changed build cannot replace the
// image under the service's running container: that container is stopped and the build run
// again (its steps now cached), so that the start makes the service anew from the new image.
Status BuildImage(const compose::Project& p, const compose::Service& s, std::int64_t grace,
                  Console& console) {
  const compose::Build& b = *s.build;
  const std::string context =
      b.context.starts_with("/") ? path::Clean(b.context) : path::Join(p.workdir, b.context);
  const std::string dockerfile =
      b.dockerfile.starts_with("/") ? path::Clean(b.dockerfile) : path::Join(context, b.dockerfile);
  std::vector<std::string> args;
  for (const auto& [k, v] : b.args)
    args.push_back(k + "=" + v);
  const std::string image = compose::ServiceImage(p, s);
  console.out.Write(fmt::format("Building {} for service {}\n", image, s.name));
  Request r{.op = "BUILD",
            .name = image,
            .build_args = args,
            .target = b.target,
            .context = context,
            .dockerfile = dockerfile};
  Status built = call(r, console);
  if (!built && built.error().message().find(fmt::format("image {} is used by [", image)) !=
                    std::string::npos) {
    console.out.Write(fmt::format("Image {} changed, recreating service {}\n", image, s.name));
    if (auto st = call({.op = "DOWN", .path = compose::ServiceDir(p.name, s.name), .time = grace},
                       console);
        !st) {
      return Fail(Wrap(st.error(), fmt::format("service {}: stop", s.name)));
    }
    built = call(r, console);
  }
  if (!built) return Fail(Wrap(built.error(), fmt::format("service {}: build", s.name)));
  return {};
}

// The last output lines of a service's latest container, for a failure's message.
std::string LastOutput(const std::string& project, const std::string& service) {
  auto tail = Capture(
      {.op = "LOGS", .path = compose::ServiceDir(project, service), .tail = 10, .previous = true});
  if (!tail || tail->empty()) return "";
  return "\nlast output of " + service + ":\n" + *tail;
}

// Waits for a started service's container to end and fails unless it ended with status 0.
Status WaitCompleted(const std::string& project, const std::string& service) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto text = Capture({.op = "INSPECT", .path = compose::ServiceDir(project, service)});
    if (!text) return Fail(Wrap(text.error(), fmt::format("service {}", service)));
    const auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      return Fail(Errorf("service {}: unreadable state", service));
    }
    if (j.value("status", "") != "running") {
      const auto code = j.contains("exit_code") && j["exit_code"].is_number_integer()
                            ? j["exit_code"].get<std::int64_t>()
                            : -1;
      if (code == 0) return {};
      return Fail(
          Errorf("service {} did not complete successfully: {}{}", service,
                 code < 0 ? std::string("it was killed") : fmt::format("exit status {}", code),
                 LastOutput(project, service)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Fail(Errorf("service {} did not complete within 10 minutes", service));
}

// Every check runs before anything is sent to the daemon: refusals, service names, start order,
// translation and port or name clashes. Only then are images imported and each service built,
// started and, when others depend on its completion, waited for, strictly in start order.
Status Up(const Global& g, Console& console) {
  flags::FlagSet fs("compose up");
  const bool& wait =
      fs.Bool("wait", false, "return once every service with a health check is healthy");
  const bool& noBuild = fs.Bool("no-build", false, "never build an image");
  auto words = SubcommandFlags(fs, g, console);
  if (!words) return Fail(words.error());
  auto project = LoadProject(g, false);
  if (!project) return Fail(project.error());
  // Everything the system would not do as written, all at once and before anything starts.
  std::vector<std::string> refused = project->unsupported;
  for (auto& k : compose::NotYetSupported(*project))
    refused.push_back(std::move(k));
  if (!refused.empty()) {
    std::string text;
    for (const auto& k : refused)
      text += (text.empty() ? "" : "\n") + k;
    return Fail(Error(text));
  }
  auto named = Named(*project, *words);
  if (!named) return Fail(named.error());
  auto order = compose::StartOrder(*project, *named);
  if (!order) return Fail(order.error());
  std::map<std::string, compose::Translated> files;
  // started keeps the translations in start order for Clashes, files indexes them by name; the
  // copy into started is made before the move into files.
  std::vector<std::pair<std::string, compose::Translated>> started;
  for (const auto& name : *order) {
    auto t = compose::Translate(*project, project->services.at(name));
    if (!t) return Fail(t.error());
    started.emplace_back(name, *t);
    files.emplace(name, std::move(*t));
  }
  if (auto clashes = compose::Clashes(started); !clashes.empty()) {
    std::string text;
    for (const auto& c : clashes)
      text += (text.empty() ? "" : "\n") + c;
    return Fail(Error(text));
  }
  if (auto st = EnsureImages(*project, *order, console); !st) return st;
  // A service another waits for as healthy is started with the wait for its health check.
  std::set<std::string> healthy, completed;
  for (const auto& [name, s] : project->services) {
    for (const auto& [dep, d] : s.depends_on) {
      if (d.condition == "service_healthy") healthy.insert(dep);
      if (d.condition == "service_completed_successfully") completed.insert(dep);
    }
  }
  for (const auto& name : *order) {
    const compose::Translated& t = files.at(name);
    if (const compose::Service& s = project->services.at(name); s.build && !noBuild) {
      if (auto st = BuildImage(*project, s, -1, console); !st) return st;
    }
    // A health wait happens only when there is a health check: -wait alone skips services without
    // one, while a service_healthy dependency on a service without one fails below.
    const bool waits = (healthy.contains(name) || wait) && t.file.Health.has_value();
    if (healthy.contains(name) && !t.file.Health) {
      return Fail(Errorf("service {} is waited for as healthy but has no health check", name));
    }
    Request r{.op = "COMPOSE_UP",
              .name = project->name,
              .type = name,
              .wait = waits,
              .service = compose::EncodeServiceFile(t)};
    if (Status st = call(r, console); !st) {
      // The last lines of what it printed tell why, when it printed any.
      return Fail(Errorf("service {} failed: {}{}", name, st.error().message(),
                         LastOutput(project->name, name)));
    }
    // The next service in order is not started until this one has exited with status 0.
    if (completed.contains(name)) {
      if (auto done = WaitCompleted(project->name, name); !done) return done;
    }
  }
  return {};
}

// Stops every service of every profile in reverse start order, treating "no containers" as already
// stopped, then asks COMPOSE_DOWN to remove the bridges of the project's non-external networks.
// With -v, non-external volumes are deleted and "not found" is ignored. Service names are refused.
Status Down(const Global& g, Console& console) {
  flags::FlagSet fs("compose down");
  const bool& volumes = fs.Bool("v", false, "remove the project's named volumes too");
  const std::int64_t& time =
      fs.Int("time", -1, "seconds from the stop signal to the kill (-1: the daemon's default)");
  auto words = SubcommandFlags(fs, g, console);
  if (!words) return Fail(words.error());
  if (!words->empty()) return Fail(Error("compose down takes no services"));
  auto project = LoadProject(g, true);
  if (!project) return Fail(project.error());
  auto order = compose::StartOrder(*project);
  if (!order) return Fail(order.error());
  for (auto it = order->rbegin(); it != order->rend(); ++it) {
    const std::string dir = compose::ServiceDir(project->name, *it);
    Status st = call({.op = "DOWN", .path = dir, .time = time}, console);
    if (!st && !st.error().message().starts_with("no containers")) {
      return Fail(Errorf("service {}: {}", *it, st.error().message()));
    }
  }
  std::vector<std::string> bridges;
  for (const auto& [key, n] : project->networks) {
    if (!n.external) bridges.push_back(compose::BridgeName(n.name));
  }
  if (auto st = call({.op = "COMPOSE_DOWN", .name = project->name, .cmd = bridges}, console); !st) {
    return st;
  }
  if (volumes) {
    for (const auto& [key, v] : project->volumes) {
      if (v.external) continue;
      Status st = call({.op = "VOLUME_DELETE", .name = v.name}, console);
      if (!st && st.error().message().find("not found") == std::string::npos) return st;
    }
  }
  return {};
}

// Keeps the first line of the PS listing as the header, plus each line whose second
// blank-separated column is one of the project's container names; words after the flags are not
// used.
Status Ps(const Global& g, Console& console) {
  flags::FlagSet fs("compose ps");
  const bool& all = fs.Bool("a", false, "ended containers too");
  auto words = SubcommandFlags(fs, g, console);
  if (!words) return Fail(words.error());
  auto project = LoadProject(g, true);
  if (!project) return Fail(project.error());
  auto text = Capture({.op = "PS", .all = all});
  if (!text) return Fail(text.error());
  std::set<std::string> names;
  for (const auto& [name, s] : project->services)
    names.insert(compose::ContainerName(*project, s));
  std::string_view rest = *text;
  bool header = true;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line =
        rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    // The second column is the name.
    std::size_t a = line.find_first_of(" \t");
    a = a == std::string_view::npos ? line.size() : line.find_first_not_of(" \t", a);
    const std::string_view tail = a == std::string_view::npos ? "" : line.substr(a);
    const std::string name(tail.substr(0, tail.find_first_of(" \t\n")));
    if (header || names.contains(name)) console.out.Write(line);
    header = false;
  }
  return {};
}

// With -follow each service's log stream gets its own thread, because followed logs do not end;
// otherwise services are read one after another. Each call writes only its own results slot, and
// errors are checked only after every thread has joined, the first failing service in named order
// being reported and "no containers" ignored.
Status Logs(const Global& g, Console& console) {
  flags::FlagSet fs("compose logs");
  const bool& follow = fs.Bool("follow", false, "print new lines as they are written");
  const std::int64_t& tail = fs.Int("tail", -1, "only the last `N` lines of each service");
  auto words = SubcommandFlags(fs, g, console);
  if (!words) return Fail(words.error());
  auto project = LoadProject(g, true);
  if (!project) return Fail(project.error());
  auto named = Named(*project, *words);
  if (!named) return Fail(named.error());
  std::mutex lock;
  std::vector<std::thread> followers;
  std::vector<Status> results(named->size());
  for (std::size_t i = 0; i < named->size(); ++i) {
    const std::string& service = (*named)[i];
    Request r{.op = "LOGS",
              .path = compose::ServiceDir(project->name, service),
              .type = "output",
              .follow = follow,
              .tail = tail < 0 ? -1 : tail};
    // r and i are copied because the loop changes them; lock, console and results are captured by
    // reference and outlive the threads, which are joined before return. Each PrefixStream is
    // destroyed when its call ends, flushing any unfinished line.
    auto run = [&, r, i, prefix = service + "-1 | "] {
      PrefixStream out(console.out, lock, prefix);
      Console one{out, console.err, true};
      results[i] = call(r, one);
    };
    if (follow) {
      followers.emplace_back(run);
    } else {
      run();
    }
  }
  for (auto& t : followers)
    t.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!results[i] && !results[i].error().message().starts_with("no containers")) {
      return Fail(Errorf("service {}: {}", (*named)[i], results[i].error().message()));
    }
  }
  return {};
}

// Restarts only the named services, in the order StartOrder gives; any other name in that order is
// skipped by the wanted set.
Status Restart(const Global& g, Console& console) {
  flags::FlagSet fs("compose restart");
  const std::int64_t& time =
      fs.Int("time", -1, "seconds from the stop signal to the kill (-1: the daemon's default)");
  auto words = SubcommandFlags(fs, g, console);
  if (!words) return Fail(words.error());
  auto project = LoadProject(g, false);
  if (!project) return Fail(project.error());
  auto named = Named(*project, *words);
  if (!named) return Fail(named.error());
  auto order = compose::StartOrder(*project, *named);
  if (!order) return Fail(order.error());
  const std::set<std::string> wanted(named->begin(), named->end());
  for (const auto& name : *order) {
    if (!wanted.contains(name)) continue;
    Request r{.op = "RESTART", .path = compose::ServiceDir(project->name, name), .time = time};
    if (Status st = call(r, console); !st) {
      return Fail(Errorf("service {}: {}", name, st.error().message()));
    }
  }
  return {};
}

}  // namespace

// Help is recognised only as the first word; past ParseGlobal, rest is never empty, so front() is
// safe to read.
Status runCompose(const std::vector<std::string>& args, Console& console) {
  if (!args.empty() && IsHelpFlag(args.front())) {
    console.out.Write(CommandHelp("compose", flags::FlagSet("compose")));
    return {};
  }
  auto g = ParseGlobal(args);
  if (!g) return Fail(g.error());
  const std::string& command = g->rest.front();
  if (command == "config") return Config(*g, console);
  if (command == "up") return Up(*g, console);
  if (command == "down") return Down(*g, console);
  if (command == "ps") return Ps(*g, console);
  if (command == "logs") return Logs(*g, console);
  if (command == "restart") return Restart(*g, console);
  return Fail(Errorf("compose: unknown command {}\n{}", command, kUsage));
}

}  // namespace vesk::client
