// The UP request and the supervision of a started container: one task per live container that
// starts its output writer (output.h) and its init, attaches the network, writes the record,
// reports readiness, waits for the end and then removes everything the container held, once the
// writer has stored the last of the output.
#pragma once

#include <chrono>
#include <string>

#include "util/error.h"
#include "util/stream.h"

namespace vesk::container {

/// From the start of supervision to readiness; a container still starting then is killed.
inline constexpr std::chrono::seconds kStartTimeout{30};

/// The UP request: prepare, start supervision, wait for running or the reason it is not.
Status Up(const std::string& projectDir, Stream& out);

}  // namespace vesk::container
