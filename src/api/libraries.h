// libcurl and libarchive, opened when first used rather than when the program starts.
//
// The daemon executes itself again as every container's init, and most of its start-up cost is
// the dynamic loader mapping and relocating the libraries it was linked against; these two bring
// in about thirty more (Kerberos, LDAP, ICU, ...) that only a pull or an import uses. In the
// dynamically linked build their functions are therefore defined in this module as forwarders
// that open the library on first use; the static build links them as usual.
#pragma once

#include "util/error.h"

namespace vesk::api {

/// Opens both libraries now, so that a daemon without them fails at its start, as a program
/// linked against them would, instead of at its first pull. Nothing to do in the static build.
[[nodiscard]] Status LoadLibraries();

}  // namespace vesk::api
