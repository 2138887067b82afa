// YAML in block style from a JSON value, keys in their order: every string double-quoted with
// JSON's escapes (a YAML double-quoted scalar), so no value can turn into another type or
// break the document's structure.
#pragma once

#include <string>

#include "util/jsondecode.h"

namespace vesk::kube {

/// One document, starting with "---".
std::string ToYaml(const json::Value& doc);

}  // namespace vesk::kube
