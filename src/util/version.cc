#include "util/version.h"

namespace vesk {

// Returns the VESK_VERSION macro, which the build has to define.
std::string_view Version() {
  return VESK_VERSION;
}

}  // namespace vesk
