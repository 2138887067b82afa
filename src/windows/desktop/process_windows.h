// The Win32 side of the process seam: CreateProcessW with an explicit list of inherited handles,
// so that children started at the same time from other threads never keep each other's pipes.
#pragma once

#include <optional>
#include <string>

#include "desktop/host.h"

namespace vesk::desktop {
namespace win {

/// SearchPathW for a program name; the full path when found.
std::optional<std::string> FindProgram(const std::string& file);

}  // namespace win

class WinProcesses final : public Processes {
 public:
  Result<Exited> Run(const Child& child) override;
  Status Start(const Child& child) override;
  Result<std::unique_ptr<OutputFile>> OpenAppend(const std::string& path) override;
};

}  // namespace vesk::desktop
