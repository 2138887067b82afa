#include "api/libraries.h"

namespace vesk::api {

// The static build has the libraries linked in.
Status LoadLibraries() {
  return {};
}

}  // namespace vesk::api
