// The Node validator of generated documents (validate.js) with the schemas of kubernetes-models,
// installed into the build tree's cache when the suite is built.
#pragma once

#include <string>
#include <vector>

#include "util/process.h"

namespace vesk::testing {

/// "valid N documents\n", or the validator's list of problems.
inline std::string ValidateDocuments(const std::vector<std::string>& files) {
  process::Command cmd;
  cmd.argv = {"node", std::string(VESK_SOURCE_DIR) + "/tests/kube/validate.js", VESK_KUBE_MODELS};
  cmd.argv.insert(cmd.argv.end(), files.begin(), files.end());
  cmd.capture = process::Capture::kCombined;
  cmd.timeout = std::chrono::seconds(30);
  auto done = process::Run(cmd);
  if (!done) return "ERR " + done.error().message();
  return done->out;
}

}  // namespace vesk::testing
