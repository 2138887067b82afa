/*
 * Turns the command-line words after the program name into one Request for the daemon, or into an
 * error before anything is sent. parse chooses a per-command parser by the first word. Each parser
 * registers its flags on a fresh flags::FlagSet and runs ParseFlags, which sends help to one
 * stream and flag diagnostics to another. It then checks the flag combinations the flag set cannot
 * express and refuses stray words through NoArguments. Paths the daemon will open are made
 * absolute against the client's working directory. A help request comes back as the
 * flags::ErrHelp() failure after its text is written.
 */
#include "client/parse.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <regex>

#include "client/help.h"
#include "client/workdir.h"
#include "system/accounts.h"
#include "util/flags.h"
#include "util/jsondecode.h"
#include "util/path.h"
#include "util/quote.h"

namespace vesk::client {

namespace {

// A copy of args from index n on; empty once n reaches or passes the end, so After({"image"}, 1)
// is {}.
std::vector<std::string> After(const std::vector<std::string>& args, std::size_t n) {
  if (args.size() <= n) return {};
  return {args.begin() + static_cast<std::ptrdiff_t>(n), args.end()};
}

// Whose membership of group vesk the daemon's report checks.
std::string CallerName() {
  // Falls back to the numeric uid as text, such as "1001", when no user name is found for it.
  return system::UserName(getuid()).value_or(std::to_string(getuid()));
}

// Where parsing writes: diagnostics of bad flags, and the help a user asked for.
struct Out {
  // diag and help may be the same stream: the two-argument parse and parseImage/parseVolume pass
  // diag for both.
  Stream& diag;
  Stream& help;
};

// Parses one command's flags. Asked for help, it writes the command's help and fails with
// flags::ErrHelp(); a bad flag writes the flag set's message and usage to diag.
Status ParseFlags(flags::FlagSet& fs, std::string_view command,
                  const std::vector<std::string>& args, const Out& out) {
  // The flag set writes into this buffer, not straight to diag. On a help request its text is
  // dropped and the fuller CommandHelp text goes to help instead.
  StringStream diag;
  fs.SetOutput(diag);
  Status st = fs.Parse(args);
  // Help is recognised by its error kind; the caller still sees a failure and stops, so no request
  // is built.
  if (!st && st.error().Is(flags::ErrHelp())) {
    out.help.Write(CommandHelp(command, fs));
    return st;
  }
  // Any other outcome, success included, forwards whatever the flag set wrote.
  out.diag.Write(diag.str());
  return st;
}

// A word the command does not take is refused rather than silently dropped: `vesk down web`
// would otherwise stop the whole project of the current directory.
Status NoArguments(const flags::FlagSet& fs, std::string_view command,
                   std::string_view by_name = {}) {
  // Only the first extra word is named. With by_name the message suggests the -name form: for
  // `vesk down web` it ends "(to stop a container by name: vesk down -name web)".
  if (fs.Args().empty()) return {};
  const std::string& word = fs.Args().front();
  if (!by_name.empty()) {
    return Fail(Errorf("unexpected argument {} ({}: vesk {} -name {})", Quote(word), by_name,
                       command, word));
  }
  return Fail(Errorf("unexpected argument {} (see: vesk {} -h)", Quote(word), command));
}

// For commands with no flags of their own (doctor, image list, volume list): only help is
// accepted, any word fails, and op and path go into the request unchanged.
Result<Request> ParseBare(std::string_view command, const std::string& op, std::string path,
                          const std::vector<std::string>& args, const Out& out) {
  flags::FlagSet fs(std::string{command});
  if (Status st = ParseFlags(fs, command, args, out); !st) return Fail(st.error());
  if (Status st = NoArguments(fs, command); !st) return Fail(st.error());
  return Request{.op = op, .path = std::move(path)};
}

// The daemon's grace period when a stop names none; a request leaves it out then, so the
// bytes of a plain `vesk down` stay what they always were.
constexpr std::int64_t kDefaultStopSeconds = 10;

// down and restart: the container (or the project of cwd) and the grace period of the stop.
Result<Request> ParseStop(const std::string& command, const std::string& op,
                          const std::vector<std::string>& args, const std::string& cwd,
                          const Out& out) {
  // The references returned by String and Int are read only after ParseFlags has run, so they hold
  // the parsed values.
  flags::FlagSet fs(command);
  const std::string& hash = fs.String("hash", "", "container id");
  const std::string& name = fs.String("name", "", "container name");
  const std::int64_t& time = fs.Int("time", kDefaultStopSeconds,
                                    "`seconds` from the stop signal to the kill; 0 kills at once");
  if (Status st = ParseFlags(fs, command, args, out); !st) return Fail(st.error());
  // Giving both flags is refused; with neither, the request's path (cwd) is what selects the
  // project.
  if (!hash.empty() && !name.empty()) return Fail(Error("use either -hash or -name"));
  // Only negative values are refused here; 0 passes through unchanged.
  if (time < 0) return Fail(Error("time must be 0 or more seconds"));
  const std::string purpose =
      command == "down" ? "to stop a container by name" : "to restart a container by name";
  if (Status st = NoArguments(fs, command, purpose); !st) return Fail(st.error());
  // A time equal to the default is sent as -1, whether typed or not: -time 10 and no -time give
  // the same request, while -time 5 sends 5.
  return Request{.op = op,
                 .path = cwd,
                 .hash = hash,
                 .name = name,
                 .time = time == kDefaultStopSeconds ? -1 : time};
}

// `up` alone stays the specified request; -wait is an addition.
Result<Request> ParseUp(const std::string& cwd, const std::vector<std::string>& args,
                        const Out& out) {
  flags::FlagSet fs("up");
  const bool& wait =
      fs.Bool("wait", false, "return once the health check passes; fail when it turns unhealthy");
  const bool& no_build = fs.Bool("no-build", false, "start without building the VeskFile's BUILD");
  if (Status st = ParseFlags(fs, "up", args, out); !st) return Fail(st.error());
  if (Status st = NoArguments(fs, "up"); !st) return Fail(st.error());
  Request r{.op = "UP", .path = cwd, .wait = wait};
  r.no_build = no_build;
  return r;
}

// `ps` alone stays the specified request; -a and -q are additions.
Result<Request> ParsePs(const std::vector<std::string>& args, const Out& out) {
  flags::FlagSet fs("ps");
  const bool& all = fs.Bool("a", false, "all: ended containers too, with how they ended");
  const bool& quiet = fs.Bool("q", false, "print the container IDs only");
  if (Status st = ParseFlags(fs, "ps", args, out); !st) return Fail(st.error());
  if (Status st = NoArguments(fs, "ps"); !st) return Fail(st.error());
  // ps sets no path: the request is not tied to the current directory.
  return Request{.op = "PS", .all = all, .quiet = quiet};
}

// stats: -no-stream, or a pipe (run.cc), gives one table; a terminal gets a table every second.
Result<Request> ParseStats(const std::vector<std::string>& args, const Out& out) {
  flags::FlagSet fs("stats");
  const std::string& hash = fs.String("hash", "", "container id");
  const std::string& name = fs.String("name", "", "container name");
  const bool& once = fs.Bool("no-stream", false, "print one table and end");
  if (Status st = ParseFlags(fs, "stats", args, out); !st) return Fail(st.error());
  if (!hash.empty() && !name.empty()) return Fail(Error("use either -hash or -name"));
  // The purpose text feeds NoArguments' hint, so `vesk stats web` suggests `vesk stats -name web`.
  if (Status st = NoArguments(fs, "stats", "for a container by name"); !st) {
    return Fail(st.error());
  }
  // follow is the inverse of -no-stream; any other reason to print one table is decided outside
  // this parser.
  return Request{.op = "STATS", .hash = hash, .name = name, .follow = !once};
}

// inspect and rm: one container, running or ended, by ID or name, else the directory's.
Result<Request> ParseOne(const std::string& command, const std::string& op,
                         const std::vector<std::string>& args, const std::string& cwd,
                         const Out& out) {
  flags::FlagSet fs(command);
  const std::string& hash = fs.String("hash", "", "container id");
  const std::string& name = fs.String("name", "", "container name");
  if (Status st = ParseFlags(fs, command, args, out); !st) return Fail(st.error());
  if (!hash.empty() && !name.empty()) return Fail(Error("use either -hash or -name"));
  if (Status st = NoArguments(fs, command, "for a container by name"); !st) {
    return Fail(st.error());
  }
  // With neither hash nor name set, cwd is all the request has to pick the container by.
  return Request{.op = op, .path = cwd, .hash = hash, .name = name};
}

Result<Request> ParseLogs(const std::vector<std::string>& args, const std::string& cwd,
                          const Out& out) {
  flags::FlagSet fs("logs");
  const std::string& hash = fs.String("hash", "", "container id");
  const std::string& name = fs.String("name", "", "container name");
  const std::string& type = fs.String("type", "output", "output or daemon");
  const bool& follow =
      fs.Bool("follow", false, "print new lines as they are written, until the container ends");
  const std::int64_t& tail = fs.Int("tail", -1, "print only the last `N` lines; -1 prints all");
  const bool& previous = fs.Bool(
      "previous", false, "the logs of the last container of the project (or name) that ended");
  if (Status st = ParseFlags(fs, "logs", args, out); !st) return Fail(st.error());
  if (!hash.empty() && !name.empty()) return Fail(Error("use either -hash or -name"));
  // Compared against the two fixed values so a mistyped type fails before the daemon is contacted.
  if (type != "output" && type != "daemon") return Fail(Error("type must be output or daemon"));
  // The two flags are refused together.
  if (follow && previous) return Fail(Error("use either -follow or -previous"));
  if (Status st = NoArguments(fs, "logs", "for a container by name"); !st) {
    return Fail(st.error());
  }
  // Any negative tail becomes -1: -tail -5 prints every line, the same as leaving the flag out.
  return Request{.op = "LOGS",
                 .path = cwd,
                 .hash = hash,
                 .name = name,
                 .type = type,
                 .follow = follow,
                 .tail = tail < 0 ? -1 : tail,
                 .previous = previous};
}

Result<Request> ParseExec(const std::vector<std::string>& args, const Out& out) {
  flags::FlagSet fs("exec");
  const std::string& hash = fs.String("hash", "", "container id");
  const std::string& name = fs.String("name", "", "container name");
  const bool& interactive = fs.Bool(
      "it", false, "interactive: a terminal for the command, with your input and window size");
  if (Status st = ParseFlags(fs, "exec", args, out); !st) return Fail(st.error());
  // hash.empty() == name.empty() holds both when neither flag is given and when both are, so
  // exactly one is required. The words left after the flags form the command and must not be
  // empty.
  if (hash.empty() == name.empty() || fs.Args().empty()) {
    return Fail(Error("usage: vesk exec -name NAME -- command [args...]"));
  }
  // Unlike the other commands, exec keeps its leftover words as cmd instead of refusing them.
  return Request{
      .op = "EXEC", .hash = hash, .name = name, .cmd = fs.Args(), .interactive = interactive};
}

// Image commands name the image; pull and delete differ only in the operation.
Result<Request> ParseImageName(const std::string& set, const std::string& op,
                               const std::vector<std::string>& args, const Out& out) {
  flags::FlagSet fs(set);
  const std::string& name = fs.String("name", "", "image name");
  // The help lookup needs the two-word key ("image pull"), while the flag set is named by the
  // subcommand alone.
  const std::string command = "image " + set;
  if (Status st = ParseFlags(fs, command, args, out); !st) return Fail(st.error());
  // Checked after parsing so that -h still prints help when -name is missing.
  if (name.empty()) return Fail(Error("image name required (-name)"));
  if (Status st = NoArguments(fs, command); !st) return Fail(st.error());
  return Request{.op = op, .name = name};
}

Result<Request> ParseGroupHelp(std::string_view group, const std::vector<std::string>& args,
                               const Out& out) {
  // A set with no flags: here it only has to answer the help word that ParseImage, ParseVolume or
  // ParseKube found at args[0].
  flags::FlagSet fs{std::string{group}};
  if (Status st = ParseFlags(fs, group, args, out); !st) return Fail(st.error());
  // Reached only if parsing that help word did not fail; every path of this function returns a
  // failure.
  return Fail(Error("unreachable"));
}

Result<Request> ParseImage(const std::vector<std::string>& args, const Out& out) {
  if (args.empty()) return Fail(Error("usage: vesk image <list|pull|delete>"));
  const std::string& command = args[0];
  // The help word must come first: `vesk image -h` gives the group's help, while a flag after a
  // subcommand goes to that subcommand's parser.
  if (IsHelpFlag(command)) return ParseGroupHelp("image", args, out);
  // After(args, 1) drops the subcommand word, so only the words after "list" reach ParseBare.
  if (command == "list") return ParseBare("image list", "IMAGE_LIST", "", After(args, 1), out);
  if (command == "pull") return ParseImageName("pull", "IMAGE_PULL", After(args, 1), out);
  if (command == "delete") return ParseImageName("delete", "IMAGE_DELETE", After(args, 1), out);
  // parse sends import, push and save elsewhere before calling ParseImage; through parseImage
  // those words end up here as unknown.
  return Fail(Errorf("unknown image command {}", Quote(command)));
}

Result<Request> ParseVolume(const std::vector<std::string>& args, const Out& out) {
  if (args.empty()) return Fail(Error("usage: vesk volume <list|delete>"));
  const std::string& command = args[0];
  if (IsHelpFlag(command)) return ParseGroupHelp("volume", args, out);
  if (command == "list") return ParseBare("volume list", "VOLUME_LIST", "", After(args, 1), out);
  if (command != "delete") return Fail(Errorf("unknown volume command {}", Quote(command)));

  flags::FlagSet fs("delete");
  const std::string& name = fs.String("name", "", "volume name");
  const std::string& path = fs.String("path", "", "volume path");
  if (Status st = ParseFlags(fs, "volume delete", After(args, 1), out); !st) {
    return Fail(st.error());
  }
  // The daemon resolves the path itself, so a relative one is passed on as written.
  if (name.empty() == path.empty()) {
    // The test fails both when neither flag is given and when both are.
    return Fail(Error("specify the volume with -name or -path, not both"));
  }
  if (Status st = NoArguments(fs, "volume delete"); !st) return Fail(st.error());
  return Request{.op = "VOLUME_DELETE", .path = path, .name = name};
}

// The project file's rule for image names, so an imported image can be named in USE_IMAGE.
bool ValidImageName(const std::string& name) {
  // Anchored: one letter or digit, then up to 127 letters, digits, '.', '_' or '-', so 1 to 128
  // characters. "web-1.0" passes; ".web" and "a/b" do not. Compiled once, on the first call.
  static const std::regex pattern("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$");
  return std::regex_match(name, pattern);
}

// A drive path typed in a Windows console ("C:\x\web.tar", "d:/x") as the distribution mounts
// it; nullopt for anything else.
std::optional<std::string> FromWindowsDrive(const std::string& p) {
  // A letter, a colon and a separator: "C:\x" and "d:/x" qualify, "C:x" and "1:/x" do not.
  const bool drive = p.size() >= 3 &&
                     ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
                     p[1] == ':' && (p[2] == '\\' || p[2] == '/');
  if (!drive) return std::nullopt;
  std::string out = "/mnt/";
  // OR with 0x20 lowercases an ASCII letter, so drive C maps to /mnt/c.
  out += static_cast<char>(p[0] | 0x20);
  // Copying from index 2 drops the colon and turns each backslash into '/': "C:\x\web.tar" becomes
  // "/mnt/c/x/web.tar" before cleaning.
  for (std::size_t i = 2; i < p.size(); ++i)
    out += p[i] == '\\' ? '/' : p[i];
  return path::Clean(out);
}

// The daemon reads the archive itself, from its own working directory: the path goes absolute.
std::string ArchivePath(const std::string& file, const std::string& cwd) {
  // Drive paths are tried first, since "C:\x" does not start with '/' and would otherwise be
  // joined to cwd.
  if (auto windows = FromWindowsDrive(file)) return *windows;
  if (file.starts_with('/')) return path::Clean(file);
  // A relative path is joined to the client's cwd: "web.tar" in /srv/app gives /srv/app/web.tar.
  return path::Join(cwd, file);
}

Result<Request> ParseImport(const std::vector<std::string>& args, const std::string& cwd,
                            const Out& out) {
  flags::FlagSet fs("import");
  const std::string& name = fs.String("name", "", "image name");
  const std::string& ref = fs.String("ref", "", "registry reference (host/repository:tag)");
  const std::string& file = fs.String("file", "", "docker-archive, OCI layout or oci-archive path");
  const bool& replace = fs.Bool("replace", false, "replace an existing image of that name");
  const std::string& rootfs = fs.String("rootfs", "", "a plain root tarball (plain, gzip or zstd)");
  const std::string& cmd = fs.String("cmd", "", "with -rootfs: the image's command, a JSON list");
  if (Status st = ParseFlags(fs, "image import", args, out); !st) return Fail(st.error());
  if (name.empty()) return Fail(Error("image name required (-name)"));
  // Checked on the client, so a name USE_IMAGE could not refer to is refused before the request is
  // sent.
  if (!ValidImageName(name)) {
    return Fail(
        Errorf("image name {} is not allowed (letters, digits, '.', '_', '-')", Quote(name)));
  }
  // -rootfs is its own mode: it excludes -ref and -file, and only it may carry -cmd.
  if (!rootfs.empty()) {
    if (!ref.empty() || !file.empty()) return Fail(Error("-rootfs takes neither -ref nor -file"));
    if (Status st = NoArguments(fs, "image import"); !st) return Fail(st.error());
    Request r{.op = "IMAGE_IMPORT", .name = name, .replace = replace, .rootfs = true};
    // path holds the tarball, made absolute; rootfs=true tells this request apart from an archive
    // import, which also uses path.
    r.path = ArchivePath(rootfs, cwd);
    if (!cmd.empty()) {
      // -cmd must parse as a non-empty JSON array of strings only. '["/bin/sh","-c","run"]' gives
      // three cmd words, while '[]', '"sh"' and '[1]' are refused.
      auto list = json::Parse(cmd);
      if (!list || !list->is_array() || list->empty() ||
          !std::all_of(list->begin(), list->end(), [](const auto& v) { return v.is_string(); })) {
        return Fail(Errorf("-cmd {} is not a JSON list of strings", Quote(cmd)));
      }
      for (const auto& v : *list)
        r.cmd.push_back(v.template get<std::string>());
    }
    return r;
  }
  if (!cmd.empty()) return Fail(Error("-cmd is for -rootfs only"));
  // Without -rootfs exactly one source is needed; the test is true for neither and for both.
  if (ref.empty() == file.empty()) {
    return Fail(Error("specify the image with -ref or -file, not both"));
  }
  if (Status st = NoArguments(fs, "image import"); !st) return Fail(st.error());
  Request r{.op = "IMAGE_IMPORT", .name = name, .ref = ref, .replace = replace};
  // A registry import leaves path empty; only a -file import fills it.
  if (!file.empty()) r.path = ArchivePath(file, cwd);
  return r;
}

Result<Request> ParsePush(const std::vector<std::string>& args, const Out& out) {
  flags::FlagSet fs("push");
  const std::string& name = fs.String("name", "", "image name");
  const std::string& ref = fs.String("ref", "", "registry reference (host/repository:tag)");
  if (Status st = ParseFlags(fs, "image push", args, out); !st) return Fail(st.error());
  if (name.empty()) return Fail(Error("image name required (-name)"));
  if (ref.empty()) return Fail(Error("registry reference required (-ref)"));
  if (Status st = NoArguments(fs, "image push"); !st) return Fail(st.error());
  return Request{.op = "IMAGE_PUSH", .name = name, .ref = ref};
}

Result<Request> ParseSave(const std::vector<std::string>& args, const std::string& cwd,
                          const Out& out) {
  flags::FlagSet fs("save");
  const std::string& name = fs.String("name", "", "image name");
  const std::string& file = fs.String("file", "", "archive path to write");
  const std::string& format =
      fs.String("format", "docker-archive", "archive format: docker-archive or oci-archive");
  if (Status st = ParseFlags(fs, "image save", args, out); !st) return Fail(st.error());
  if (name.empty()) return Fail(Error("image name required (-name)"));
  if (file.empty()) return Fail(Error("archive path required (-file)"));
  // Only the two named formats are sent; docker-archive is the value when -format is not given.
  if (format != "docker-archive" && format != "oci-archive") {
    return Fail(Errorf("unknown archive format {} (docker-archive or oci-archive)", format));
  }
  if (Status st = NoArguments(fs, "image save"); !st) return Fail(st.error());
  // The archive format travels in the request's type field.
  return Request{.op = "IMAGE_SAVE", .path = ArchivePath(file, cwd), .name = name, .type = format};
}

Result<Request> ParseKube(const std::vector<std::string>& args, const std::string& cwd,
                          const Out& out) {
  // Anything but generate as the first word is a usage error, except a help word there, which
  // prints the kube group's help.
  if (args.empty() || args[0] != "generate") {
    if (!args.empty() && IsHelpFlag(args[0])) return ParseGroupHelp("kube", args, out);
    return Fail(Error("usage: vesk kube generate [-f compose.yaml] [-registry PREFIX] [-o DIR]"));
  }
  flags::FlagSet fs("generate");
  const std::string& file = fs.String("f", "", "compose file of the project");
  const std::string& registry =
      fs.String("registry", "", "registry prefix the project's image is pushed under");
  const std::string& dir = fs.String("o", "", "directory the documents are written to");
  if (Status st = ParseFlags(fs, "kube generate", After(args, 1), out); !st) {
    return Fail(st.error());
  }
  if (Status st = NoArguments(fs, "kube generate"); !st) return Fail(st.error());
  // The registry prefix travels in ref, left empty when -registry is not given.
  Request r{.op = "KUBE_GENERATE", .path = cwd, .ref = registry};
  // The compose file and output directory go through ArchivePath, so drive paths and relative
  // paths both become absolute; when not given they stay empty.
  if (!file.empty()) r.file = ArchivePath(file, cwd);
  if (!dir.empty()) r.out = ArchivePath(dir, cwd);
  return r;
}

// build: -arg may be given again and again, which a flag set does not take; those words are
// taken out first.
Result<Request> ParseBuild(std::vector<std::string> args, const std::string& cwd, const Out& out) {
  // The pre-scan stops at "--", so words after it are left to the flag set and the positional
  // arguments.
  std::vector<std::string> build_args;
  for (std::size_t i = 0; i < args.size();) {
    const std::string& a = args[i];
    if (a == "--") break;
    // A flag with a separate value is removed as a pair: ["-arg","A=1","-name","x"] leaves
    // build_args {"A=1"} and args {"-name","x"}. continue skips ++i because the erase moved the
    // next word to index i.
    if (a == "-arg" || a == "--arg") {
      // A trailing -arg with nothing after it fails here.
      if (i + 1 >= args.size()) return Fail(Error("flag needs an argument: -arg"));
      build_args.push_back(args[i + 1]);
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                 args.begin() + static_cast<std::ptrdiff_t>(i + 2));
      continue;
    }
    if (a.starts_with("-arg=") || a.starts_with("--arg=")) {
      // The value is everything after the first '=', so -arg=A=1 gives "A=1".
      build_args.push_back(a.substr(a.find('=') + 1));
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
  flags::FlagSet fs("build");
  const std::string& name = fs.String("name", "", "name of the image to build");
  const std::string& file = fs.String("file", "", "the Dockerfile (default DIR/Dockerfile)");
  // Registered so that -arg is listed in CommandHelp's flags; its values were already taken out
  // above.
  fs.String("arg", "", "KEY=VALUE for an ARG of the Dockerfile; may be repeated");
  const std::string& target = fs.String("target", "", "the stage to build (default the last)");
  const bool& no_cache = fs.Bool("no-cache", false, "do every step again");
  const bool& prune = fs.Bool("prune", false, "empty the build cache");
  if (Status st = ParseFlags(fs, "build", args, out); !st) return Fail(st.error());
  for (const auto& a : build_args) {
    // A build argument needs an '=' and a non-empty key: "A=" passes with an empty value, "A" and
    // "=1" fail. Checked after ParseFlags, so -h still wins.
    if (a.find('=') == std::string::npos || a.starts_with('=')) {
      return Fail(Errorf("build argument {} is not of the form KEY=VALUE", Quote(a)));
    }
  }
  // -prune leaves out -name, -file and the other flags from the request and takes no DIR.
  if (prune) {
    if (Status st = NoArguments(fs, "build"); !st) return Fail(st.error());
    return Request{.op = "BUILD", .prune = true};
  }
  if (name.empty()) return Fail(Error("image name required (-name)"));
  // At most one positional word, the context directory; any second word is named in the error.
  if (fs.Args().size() > 1) {
    return Fail(Errorf("unexpected argument {} (see: vesk build -h)", Quote(fs.Args()[1])));
  }
  const auto absolute = [&cwd](const std::string& p) {
    return p.starts_with('/') ? path::Clean(p) : path::Join(cwd, p);
  };
  // No DIR means the current directory; a relative DIR or -file is joined to cwd, and an absolute
  // one is cleaned.
  const std::string dir = fs.Args().empty() ? cwd : absolute(fs.Args()[0]);
  std::string dockerfile = file.empty() ? "" : absolute(file);
  // The default is DIR/Dockerfile. DIR/Containerfile replaces it only when the client sees no
  // Dockerfile there and does see a Containerfile; with neither, DIR/Dockerfile is sent.
  if (dockerfile.empty()) {
    dockerfile = dir + "/Dockerfile";
    if (access(dockerfile.c_str(), F_OK) != 0 &&
        access((dir + "/Containerfile").c_str(), F_OK) == 0) {
      dockerfile = dir + "/Containerfile";
    }
  }
  return Request{.op = "BUILD",
                 .name = name,
                 .build_args = build_args,
                 .target = target,
                 .no_cache = no_cache,
                 .context = dir,
                 .dockerfile = dockerfile};
}

}  // namespace

Result<Request> parse(const std::vector<std::string>& args, Stream& diag) {
  // In this form, help and diagnostics share one stream.
  return parse(args, diag, diag);
}

Result<Request> parse(const std::vector<std::string>& args, Stream& diag, Stream& help) {
  if (args.empty()) return Fail(Error("Usage: vesk <up|down|ps|logs|exec|volume|image>"));
  // Resolved before dispatch, so a failure here fails every command, even those whose request does
  // not use cwd.
  Result<std::string> cwd = WorkingDirectory();
  if (!cwd) return Fail(cwd.error());

  const Out out{diag, help};
  const std::string& command = args[0];
  const std::vector<std::string> rest = After(args, 1);
  if (command == "up") return ParseUp(*cwd, rest, out);
  if (command == "ps") return ParsePs(rest, out);
  if (command == "inspect") return ParseOne("inspect", "INSPECT", rest, *cwd, out);
  if (command == "stats") return ParseStats(rest, out);
  if (command == "rm") return ParseOne("rm", "RM", rest, *cwd, out);
  if (command == "doctor") {
    Result<Request> req = ParseBare("doctor", "DOCTOR", "", rest, out);
    // doctor carries the caller's user name in name; a parse failure is returned untouched.
    if (req) req->name = CallerName();
    return req;
  }
  if (command == "down") return ParseStop("down", "DOWN", rest, *cwd, out);
  if (command == "restart") return ParseStop("restart", "RESTART", rest, *cwd, out);
  if (command == "logs") return ParseLogs(rest, *cwd, out);
  if (command == "exec") return ParseExec(rest, out);
  if (command == "image") {
    // import, push and save have parsers of their own; every other image word, the help word
    // included, goes to ParseImage.
    if (!rest.empty() && rest[0] == "import") return ParseImport(After(rest, 1), *cwd, out);
    if (!rest.empty() && rest[0] == "push") return ParsePush(After(rest, 1), out);
    if (!rest.empty() && rest[0] == "save") return ParseSave(After(rest, 1), *cwd, out);
    return ParseImage(rest, out);
  }
  if (command == "volume") return ParseVolume(rest, out);
  if (command == "kube") return ParseKube(rest, *cwd, out);
  if (command == "build") return ParseBuild(rest, *cwd, out);
  return Fail(Errorf("unknown command {}", Quote(command)));
}

Result<Request> parseImage(const std::vector<std::string>& args, Stream& diag) {
  // An entry point for a word list that starts at the subcommand, with diag used for help as well.
  return ParseImage(args, Out{diag, diag});
}

Result<Request> parseVolume(const std::vector<std::string>& args, Stream& diag) {
  return ParseVolume(args, Out{diag, diag});
}

}  // namespace vesk::client
