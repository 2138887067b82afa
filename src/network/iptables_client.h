// The packet-filter client: IPv4 rules through the `iptables` command (one run per change, with
// --wait so that concurrent runs by other programs queue on the xtables lock instead of failing).
// It holds no state beyond knowing that the command works: `iptables --version`, asked by every
// new network manager (each start and stop), runs again only when the search path leads to
// another or a changed program file.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace vesk::network {

class IPTables {
 public:
  /// Fails when `iptables` cannot be run.
  [[nodiscard]] static Result<IPTables> New();

  /// Names of the chains of a table, built-in ones included.
  [[nodiscard]] Result<std::vector<std::string>> ListChains(const std::string& table) const;
  [[nodiscard]] Status NewChain(const std::string& table, const std::string& chain) const;
  /// Whether an identical rule is in the chain.
  [[nodiscard]] Result<bool> Exists(const std::string& table, const std::string& chain,
                                    const std::vector<std::string>& rule) const;
  /// Appends the rule unless an identical one is already there.
  [[nodiscard]] Status AppendUnique(const std::string& table, const std::string& chain,
                                    const std::vector<std::string>& rule) const;

 private:
  IPTables() = default;
};

/// Runs `iptables ARGS...` directly; a non-zero exit is an error carrying what it printed.
[[nodiscard]] Status RunIPTables(const std::vector<std::string>& args);

}  // namespace vesk::network
