/*
 * Loads a project from disk. It resolves the compose files, reads the .env beside the first one,
 * and builds a lookup that checks the caller's environment before .env. Each file is parsed and
 * interpolated, then merged onto the result so far. Load then chooses and normalises the project
 * name, reads COMPOSE_PROFILES, and hands the merged tree to Normalise.
 */
#include "compose/project.h"

#include <sys/stat.h>

#include <cctype>

#include "compose/interpolate.h"
#include "compose/merge.h"
#include "compose/normalise.h"
#include "compose/yaml.h"
#include "util/files.h"
#include "util/path.h"

namespace vesk::compose {

// Keeps only lowercased letters, digits, "_" and "-", then strips leading "_" or "-". "-My_App 2"
// becomes "my_app2".
std::string NormaliseName(std::string_view name) {
  std::string out;
  for (char c : name) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::isalnum(static_cast<unsigned char>(lower)) != 0 || lower == '_' || lower == '-') {
      out += lower;
    }
  }
  // A name starts with a letter or a digit.
  while (!out.empty() && std::isalnum(static_cast<unsigned char>(out.front())) == 0) {
    out.erase(out.begin());
  }
  return out;
}

namespace {

bool Exists(const std::string& p) {
  struct stat st {};
  // Only a regular file counts: a directory with a compose file's name does not.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::vector<std::string>> Files(const LoadRequest& r) {
  std::vector<std::string> out;
  for (const auto& f : r.files) {
    // Absolute paths are cleaned and relative ones are joined to cwd. Any missing file given
    // explicitly is an error, with no fallback to the default names.
    const std::string full = f.starts_with("/") ? path::Clean(f) : path::Join(r.cwd, f);
    if (!Exists(full)) return Fail(Errorf("compose file {} not found", full));
    out.push_back(full);
  }
  if (!out.empty()) return out;
  // Without -f, the first default name found in kDefaultFiles order is loaded alone.
  for (const char* name : kDefaultFiles) {
    const std::string full = path::Join(r.cwd, name);
    if (Exists(full)) return std::vector<std::string>{full};
  }
  return Fail(
      Errorf("no compose file (compose.yaml, compose.yml, docker-compose.yaml or "
             "docker-compose.yml) in {}",
             r.cwd));
}

std::string Dir(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  // The paths reaching this line are absolute, so a slash is found. "/srv/app/compose.yaml" gives
  // "/srv/app", and "/compose.yaml" gives "/".
  return slash == 0 ? "/" : file.substr(0, slash);
}

std::string Base(const std::string& dir) {
  const std::size_t slash = dir.rfind('/');
  // "/srv/My App" gives "My App". The root directory gives "", which later fails the empty-name
  // check.
  return slash == std::string::npos ? dir : dir.substr(slash + 1);
}

}  // namespace

Result<Project> Load(const LoadRequest& r) {
  auto files = Files(r);
  if (!files) return Fail(files.error());
  // The working directory comes from the first file only, even when several are given.
  const std::string workdir = Dir(files->front());

  std::map<std::string, std::string> dotenv;
  const std::string envPath = path::Join(workdir, ".env");
  if (Exists(envPath)) {
    auto text = files::Read(envPath);
    if (!text) return Fail(Wrap(text.error(), "read .env"));
    auto parsed = ParseEnvFile(*text, envPath);
    if (!parsed) return Fail(parsed.error());
    dotenv = std::move(*parsed);
  }
  // The caller's environment wins over .env. The lambda captures r and dotenv by reference, so it
  // is valid only until Load returns.
  const Lookup lookup = [&](const std::string& name) -> std::optional<std::string> {
    if (auto it = r.environment.find(name); it != r.environment.end()) return it->second;
    if (auto it = dotenv.find(name); it != dotenv.end()) return it->second;
    return std::nullopt;
  };

  Node merged;
  for (const auto& file : *files) {
    auto text = files::Read(file);
    if (!text) return Fail(Wrap(text.error(), "read compose file"));
    auto root = ParseYAML(*text, file);
    if (!root) return Fail(root.error());
    if (root->kind != Node::Mapping) {
      return Fail(Errorf("{}: the top level must be a mapping", file));
    }
    if (auto st = InterpolateTree(*root, lookup); !st) {
      return Fail(Wrap(st.error(), file));
    }
    // The first file becomes the base tree, and each later file is merged onto the result so far.
    merged = merged.kind == Node::Null ? std::move(*root) : Merge(std::move(merged), *root);
  }

  LoadOptions options{.name = r.name, .workdir = workdir, .lookup = lookup};
  // Name precedence: -p, then COMPOSE_PROJECT_NAME (from the caller or .env), then the merged
  // tree's top-level name, then the directory's name.
  if (options.name.empty()) options.name = lookup("COMPOSE_PROJECT_NAME").value_or("");
  if (options.name.empty()) {
    if (const Node* n = merged.find("name"); n && n->kind == Node::Scalar) options.name = n->value;
  }
  if (options.name.empty()) options.name = Base(workdir);
  options.name = NormaliseName(options.name);
  // For example, a directory named "___" normalises to nothing.
  if (options.name.empty()) return Fail(Error("the project name is empty once normalised"));
  options.allProfiles = r.allProfiles;
  // Commas split the value and empty pieces are dropped: "a,,b," gives a and b. Spaces are kept as
  // part of a profile name.
  if (auto profiles = lookup("COMPOSE_PROFILES")) {
    std::string_view rest = *profiles;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      if (comma != 0) options.profiles.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return Normalise(merged, options);
}

}  // namespace vesk::compose
