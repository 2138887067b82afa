// Rule appends of many starts at once. The kernel commits packet-filter changes one transaction at
// a time, ~10 ms each here (whether ten `iptables` runs start at once or one after another), so
// ten starts each running `iptables -A` wait in line for ~100 ms before their containers can
// start. Appends that arrive while one is being made are joined and made together in one
// `iptables-restore --noflush`: ten starts commit in two or three transactions instead of ten.
// Only rules whose words the restore reader takes literally are joined; anything else runs alone.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace vesk::network {

/// Runs `iptables ARGS` for ARGS of the form "-t TABLE -A CHAIN RULE...". A caller alone runs
/// exactly that command. Callers arriving while a run is under way are appended together by one
/// `iptables-restore --noflush` when it ends; if that fails, each of them runs its own command,
/// so every caller gets the result and error text of its own `iptables` run.
[[nodiscard]] Status AppendRule(const std::vector<std::string>& args);

}  // namespace vesk::network
