// `compose config`: the model printed in the form the common tools' reference loader prints it
// (the same keys and value forms, so a model can be compared with theirs), as JSON or YAML.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "compose/model.h"

namespace vesk::compose {

nlohmann::ordered_json ToJSON(const Project& project);
/// Two-space indented JSON with a final line end.
std::string FormatJSON(const Project& project);
std::string FormatYAML(const Project& project);

}  // namespace vesk::compose
