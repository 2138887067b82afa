// Package compose reads the compose files projects already carry and turns them into the model
// the orchestration runs (model.h). The steps, one file each: the YAML tree with positions
// (yaml.h, libyaml), variables (interpolate.h), several files as one (merge.h), the model with
// every key it has no place for gathered (normalise.h, forms.h, quantities.h), the checks and
// the start order (order.h), `config` output (output.h), and a service as the VeskFile record
// the daemon's start path runs (translate.h). Nothing here talks to the daemon or touches the
// host beyond reading the project's files; the client drives the requests (client/compose.h)
// and the daemon keeps each service's file (container/compose_up.h).
//
// Loading a project: which files (-f, else compose.yaml, compose.yml, docker-compose.yaml,
// docker-compose.yml in the working directory), which name (-p, COMPOSE_PROJECT_NAME, the
// file's `name:`, the directory's name; lower case, only letters, digits, "_" and "-"), the
// ".env" beside the first file, each file interpolated, then merged in order, then normalised.
// Profiles to enable come from COMPOSE_PROFILES (comma-separated).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "compose/model.h"
#include "util/error.h"

namespace vesk::compose {

inline constexpr const char* kDefaultFiles[] = {"compose.yaml", "compose.yml",
                                                "docker-compose.yaml", "docker-compose.yml"};

struct LoadRequest {
  std::string cwd;                                   // absolute
  std::vector<std::string> files{};                  // as given, relative to cwd
  std::string name{};                                // -p
  std::map<std::string, std::string> environment{};  // the caller's
  bool allProfiles = false;
};

/// "My App" -> "myapp": what the common tools make of a directory's name.
std::string NormaliseName(std::string_view name);

Result<Project> Load(const LoadRequest& request);

}  // namespace vesk::compose
