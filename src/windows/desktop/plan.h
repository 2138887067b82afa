// Install planning: turns a machine probe into a plan (install, repair, ready or blocked) with the
// texts that explain it in the wizard's language. Changes nothing and runs no command.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/probe.h"
#include "util/error.h"

namespace vesk::desktop {

enum Kind : int {
  KindBlock = 0,    // the install cannot continue; the blockers say why
  KindInstall = 1,  // no distribution "Vesk": download Alpine, create it, set it up
  KindRepair = 2,   // "Vesk" of this system is WSL1 or lacks programs or commands
  KindReady = 3,    // only the programs inside it and on Windows are replaced
};

struct Plan {
  desktop::Kind Kind = KindBlock;
  bool Download = false;   // fetch the Alpine minirootfs (only with KindInstall)
  bool NeedAdmin = false;  // WSL must be switched on, which needs an elevated process
  std::vector<std::string> Notes;
  std::vector<std::string> Blockers;

  /// Every blocker, then every note, each as "• " + text + "\r\n\r\n".
  std::string Text() const;
};

/// The least free space on the install volume.
inline constexpr std::uint64_t RequiredFree = 1073741824;

/// The plan with texts in the language given (normalised).
Plan decide(const Probe& probe, std::string_view lang);
Plan DecideFor(const Probe& probe, std::string_view lang);
/// The plan in Russian, as the install steps use it.
Plan Decide(const Probe& probe);

/// The reply of the wizard's check.
struct checkJSON {
  std::string Text;    // "text"
  bool Block = false;  // "block"
};
/// The check's reply for a probe (or its error) in the wizard's language.
checkJSON CheckFor(const Result<Probe>& probe, std::string_view lang);
/// {"text":…,"block":…}
std::string EncodeCheck(const checkJSON& reply);

}  // namespace vesk::desktop
