// What a person at a terminal is told about a container that ended, taken from the logs the
// daemon retains of ended containers (`logs -previous`): a second request, made only after the
// first one failed, whose reply is read and never shown as it is. Pipes never see any of it.
#pragma once

#include "client/call.h"
#include "client/request.h"
#include "util/error.h"

namespace vesk::client {

/// The most lines of a failed start's output shown after its error.
inline constexpr int kFailedStartLines = 20;

/// After a LOGS of the current directory that found no running container: its error, then one
/// line saying how the directory's last container ended and where its logs are. Fails with
/// ErrRemote() once it has printed, or with the error unchanged when nothing ended there.
Status ExplainNoContainer(const Request& request, const Error& failure, Console& console);

/// After a start that failed with "process died immediately": its error, then the last lines
/// the program wrote. Fails with ErrRemote() once it has printed.
Status ExplainFailedStart(const Request& request, const Error& failure, Console& console);

}  // namespace vesk::client
