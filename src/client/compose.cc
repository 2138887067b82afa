#include "client/compose.h"

#include <fmt/format.h>
#include <unistd.h>

#include "client/workdir.h"
#include "compose/order.h"
#include "compose/output.h"
#include "compose/project.h"
#include "util/flags.h"

extern char** environ;

namespace vesk::client {
namespace {

struct Global {
  std::vector<std::string> files;
  std::string name;
  std::vector<std::string> rest;  // the command and its words
};

const char* kUsage =
    "Usage: vesk compose [-f FILE]... [-p NAME] up [-wait] [-no-build] [SERVICE...] | down [-v] "
    "[-time S] | ps [-a] | logs [-follow] [-tail N] [SERVICE...] | restart [SERVICE...] | config "
    "[-format json|yaml]";

Result<Global> ParseGlobal(const std::vector<std::string>& args) {
  Global g;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (!a.starts_with("-")) break;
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
  g.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (g.rest.empty()) return Fail(Error(kUsage));
  return g;
}

std::map<std::string, std::string> Environment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos) out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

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

}  // namespace

Status runCompose(const std::vector<std::string>& args, Console& console) {
  auto g = ParseGlobal(args);
  if (!g) return Fail(g.error());
  const std::string& command = g->rest.front();
  if (command == "config") return Config(*g, console);
  return Fail(Errorf("compose: unknown command {}\n{}", command, kUsage));
}

}  // namespace vesk::client
