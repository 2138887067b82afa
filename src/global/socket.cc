/*
 * Resolves the control socket path from $VESK_SOCKET, falling back to the default.
 */
#include "global/socket.h"

#include <cstdlib>

namespace vesk::global {

std::string RuntimeSocket() {
  const char* env = std::getenv("VESK_SOCKET");
  if (env != nullptr && *env != '\0') return env;
  return kDefaultSocket;
}

}  // namespace vesk::global
