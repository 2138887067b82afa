// The per-argument rules of the VeskFile instructions: how a line splits into instruction and
// argument, how host and container paths are normalised, and how SET_ENV, OPEN_PORT and VOLUME
// arguments are taken apart. Internal to the parser; exposed so each rule can be tested alone.
#pragma once

#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "veskfile/file.h"

namespace vesk::veskfile {

// The name rules, compiled on first use; a name passes only when the whole of it matches.
const std::regex& networkNamePattern();
const std::regex& imageNamePattern();
const std::regex& volumeNamePattern();

/// True when the whole of `s` matches `pattern`.
bool matches(const std::regex& pattern, std::string_view s);

struct Instruction {
  std::string_view name;
  std::string_view arg;
};

/// Splits a trimmed, non-empty line at its first space or tab.
Result<Instruction> splitInstruction(std::string_view line);

/// The host directory `text` names, relative paths taken from the project directory `dir`.
std::string resolveHostPath(std::string_view dir, std::string_view text);

/// The absolute, clean path inside the container `text` names ("/app" when it names none).
std::string containerPath(std::string_view text);

/// KEY=value or KEY:value, split at whichever separator comes first; nothing is trimmed.
Result<std::pair<std::string, std::string>> splitKV(std::string_view arg);

/// One side of an OPEN_PORT pair as a number in 1-65535.
Result<int> checkPort(std::string_view side);

/// A published port's host address: an IPv4 address in the four-part dotted form, trimmed.
Result<std::string> checkAddress(std::string_view text);

/// "[address:]host:container[/protocol]" normalised to its stored form (PortMapping::Text).
Result<std::string> parsePort(std::string_view arg);

/// The START_WITH argument: a JSON array of strings.
Result<std::vector<std::string>> parseStartWith(std::string_view arg);

/// A LIMIT_CPUS argument: cores as a plain decimal above 0 ("0.5", "2").
Result<double> parseCpus(std::string_view text);

/// A LIMIT_PIDS argument: a whole number of tasks, at least 1.
Result<std::int64_t> parsePids(std::string_view text);

/// True when a VOLUME source is meant as a host path rather than a volume name.
bool isHostPath(std::string_view s);

/// A VOLUME argument: "name:container", "host:container" or a bare container path.
Result<Volume> parseVolume(std::string_view dir, std::string_view arg);

}  // namespace vesk::veskfile
