// The container.json format and its one writer.
#pragma once

#include <string>
#include <string_view>

#include "container/container.h"
#include "util/error.h"

namespace vesk::container {

/// The record as container.json holds it: indented, empty keys left out, no final line end.
std::string EncodeRecord(const Container& c);
/// A record read back; only persisted fields are set. Fails on invalid JSON or wrong types.
Result<Container> DecodeRecord(std::string_view text);

/// Writes <state dir>/<ID>/container.json and <ID>.pid (the init's pid, no line end).
Status persistContainerState(const Container& c);
/// Whether the init named by the container's pid file still runs: the file holds a bare decimal
/// number other than 0, and that process is still a container's init (a recycled pid is not).
bool InitAlive(const std::string& id);

}  // namespace vesk::container
