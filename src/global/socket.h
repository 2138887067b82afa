// The control socket's path, shared by the daemon, its health checks and the client.
#pragma once

#include <string>

namespace vesk::global {

inline constexpr const char* kDefaultSocket = "/var/run/vesk.sock";

/// $VESK_SOCKET when set and not empty, else the default; resolved on every call.
std::string RuntimeSocket();

}  // namespace vesk::global
