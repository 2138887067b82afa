// From the merged, interpolated YAML tree to the model (model.h). Keys the model has no place
// for are gathered with their paths into Project::unsupported rather than refused one by one, so
// a user sees them all at once; a supported key with a value of the wrong form is an error.
#pragma once

#include <string>
#include <vector>

#include "compose/interpolate.h"
#include "compose/model.h"
#include "compose/yaml.h"
#include "util/error.h"

namespace vesk::compose {

struct LoadOptions {
  std::string name;     // the project's name, already normalised
  std::string workdir;  // env_file paths are read against it
  Lookup lookup;        // the environment a bare "NAME" entry takes its value from
  std::vector<std::string> profiles{};
  bool allProfiles = false;
};

Result<Project> Normalise(const Node& root, const LoadOptions& options);

}  // namespace vesk::compose
