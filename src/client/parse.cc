#include "client/parse.h"

#include <optional>
#include <regex>

#include "client/workdir.h"
#include "util/flags.h"
#include "util/path.h"
#include "util/quote.h"

namespace vesk::client {

namespace {

std::vector<std::string> After(const std::vector<std::string>& args, std::size_t n) {
  if (args.size() <= n) return {};
  return {args.begin() + static_cast<std::ptrdiff_t>(n), args.end()};
}

Result<Request> ParseDown(const std::vector<std::string>& args, const std::string& cwd,
                          Stream& diag) {
  flags::FlagSet fs("down");
  fs.SetOutput(diag);
  const std::string& hash = fs.String("hash", "", "container id");
  const std::string& name = fs.String("name", "", "container name");
  if (Status st = fs.Parse(args); !st) return Fail(st.error());
  if (!hash.empty() && !name.empty()) return Fail(Error("use either -hash or -name"));
  return Request{.op = "DOWN", .path = cwd, .hash = hash, .name = name};
}

Result<Request> ParseLogs(const std::vector<std::string>& args, const std::string& cwd,
                          Stream& diag) {
  flags::FlagSet fs("logs");
  fs.SetOutput(diag);
  const std::string& hash = fs.String("hash", "", "container id");
  const std::string& name = fs.String("name", "", "container name");
  const std::string& type = fs.String("type", "output", "output or daemon");
  if (Status st = fs.Parse(args); !st) return Fail(st.error());
  if (!hash.empty() && !name.empty()) return Fail(Error("use either -hash or -name"));
  if (type != "output" && type != "daemon") return Fail(Error("type must be output or daemon"));
  return Request{.op = "LOGS", .path = cwd, .hash = hash, .name = name, .type = type};
}

Result<Request> ParseExec(const std::vector<std::string>& args, Stream& diag) {
  flags::FlagSet fs("exec");
  fs.SetOutput(diag);
  const std::string& hash = fs.String("hash", "", "container id");
  const std::string& name = fs.String("name", "", "container name");
  if (Status st = fs.Parse(args); !st) return Fail(st.error());
  if (hash.empty() == name.empty() || fs.Args().empty()) {
    return Fail(Error("usage: vesk exec -name NAME -- command [args...]"));
  }
  return Request{.op = "EXEC", .hash = hash, .name = name, .cmd = fs.Args()};
}

// Image commands name the image; pull and delete differ only in the operation.
Result<Request> ParseImageName(const std::string& set, const std::string& op,
                               const std::vector<std::string>& args, Stream& diag) {
  flags::FlagSet fs(set);
  fs.SetOutput(diag);
  const std::string& name = fs.String("name", "", "image name");
  if (Status st = fs.Parse(args); !st) return Fail(st.error());
  if (name.empty()) return Fail(Error("image name required (-name)"));
  return Request{.op = op, .name = name};
}

// The project file's rule for image names, so an imported image can be named in USE_IMAGE.
bool ValidImageName(const std::string& name) {
  static const std::regex pattern("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$");
  return std::regex_match(name, pattern);
}

// A drive path typed in a Windows console ("C:\x\web.tar", "d:/x") as the distribution mounts
// it; nullopt for anything else.
std::optional<std::string> FromWindowsDrive(const std::string& p) {
  const bool drive = p.size() >= 3 &&
                     ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
                     p[1] == ':' && (p[2] == '\\' || p[2] == '/');
  if (!drive) return std::nullopt;
  std::string out = "/mnt/";
  out += static_cast<char>(p[0] | 0x20);
  for (std::size_t i = 2; i < p.size(); ++i)
    out += p[i] == '\\' ? '/' : p[i];
  return path::Clean(out);
}

// The daemon reads the archive itself, from its own working directory: the path goes absolute.
std::string ArchivePath(const std::string& file, const std::string& cwd) {
  if (auto windows = FromWindowsDrive(file)) return *windows;
  if (file.starts_with('/')) return path::Clean(file);
  return path::Join(cwd, file);
}

Result<Request> ParseImport(const std::vector<std::string>& args, const std::string& cwd,
                            Stream& diag) {
  flags::FlagSet fs("import");
  fs.SetOutput(diag);
  const std::string& name = fs.String("name", "", "image name");
  const std::string& ref = fs.String("ref", "", "registry reference (host/repository:tag)");
  const std::string& file = fs.String("file", "", "docker-archive, OCI layout or oci-archive path");
  const bool& replace = fs.Bool("replace", "replace an existing image of that name");
  if (Status st = fs.Parse(args); !st) return Fail(st.error());
  if (name.empty()) return Fail(Error("image name required (-name)"));
  if (!ValidImageName(name)) {
    return Fail(
        Errorf("image name {} is not allowed (letters, digits, '.', '_', '-')", Quote(name)));
  }
  if (ref.empty() == file.empty()) {
    return Fail(Error("specify the image with -ref or -file, not both"));
  }
  Request r{.op = "IMAGE_IMPORT", .name = name, .ref = ref, .replace = replace};
  if (!file.empty()) r.path = ArchivePath(file, cwd);
  return r;
}

}  // namespace

Result<Request> parse(const std::vector<std::string>& args, Stream& diag) {
  if (args.empty()) return Fail(Error("Usage: vesk <up|down|ps|logs|exec|volume|image>"));
  Result<std::string> cwd = WorkingDirectory();
  if (!cwd) return Fail(cwd.error());

  const std::string& command = args[0];
  const std::vector<std::string> rest = After(args, 1);
  if (command == "up") return Request{.op = "UP", .path = *cwd};
  if (command == "ps") return Request{.op = "PS"};
  if (command == "down") return ParseDown(rest, *cwd, diag);
  if (command == "logs") return ParseLogs(rest, *cwd, diag);
  if (command == "exec") return ParseExec(rest, diag);
  if (command == "image") {
    if (!rest.empty() && rest[0] == "import") return ParseImport(After(rest, 1), *cwd, diag);
    return parseImage(rest, diag);
  }
  if (command == "volume") return parseVolume(rest, diag);
  return Fail(Errorf("unknown command {}", Quote(command)));
}

Result<Request> parseImage(const std::vector<std::string>& args, Stream& diag) {
  if (args.empty()) return Fail(Error("usage: vesk image <list|pull|delete>"));
  const std::string& command = args[0];
  if (command == "list") return Request{.op = "IMAGE_LIST"};
  if (command == "pull") return ParseImageName("pull", "IMAGE_PULL", After(args, 1), diag);
  if (command == "delete") return ParseImageName("delete", "IMAGE_DELETE", After(args, 1), diag);
  return Fail(Errorf("unknown image command {}", Quote(command)));
}

Result<Request> parseVolume(const std::vector<std::string>& args, Stream& diag) {
  if (args.empty()) return Fail(Error("usage: vesk volume <list|delete>"));
  const std::string& command = args[0];
  if (command == "list") return Request{.op = "VOLUME_LIST"};
  if (command != "delete") return Fail(Errorf("unknown volume command {}", Quote(command)));

  flags::FlagSet fs("delete");
  fs.SetOutput(diag);
  const std::string& name = fs.String("name", "", "volume name");
  const std::string& path = fs.String("path", "", "volume path");
  if (Status st = fs.Parse(After(args, 1)); !st) return Fail(st.error());
  // The daemon resolves the path itself, so a relative one is passed on as written.
  if (name.empty() == path.empty()) {
    return Fail(Error("specify the volume with -name or -path, not both"));
  }
  return Request{.op = "VOLUME_DELETE", .path = path, .name = name};
}

}  // namespace vesk::client
