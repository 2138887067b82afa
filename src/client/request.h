// The control request the client sends: one JSON object per connection.
#pragma once

#include <string>
#include <vector>

namespace vesk::client {

struct Request {
  // Initialised so a designated initialiser may leave fields out.
  std::string op{};
  std::string path{};
  std::string hash{};
  std::string name{};
  std::string type{};
  std::vector<std::string> cmd{};
  std::string ref{};     // IMAGE_IMPORT: the registry reference to import
  bool replace = false;  // IMAGE_IMPORT: an existing image of the name is replaced
};

/// Compact JSON with the daemon's keys in record order; empty fields other than op are left out,
/// so the bytes match what the daemon's own Go-style encoder would produce.
std::string Encode(const Request& request);

}  // namespace vesk::client
