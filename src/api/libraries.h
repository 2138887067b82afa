// libcurl and libarchive, opened when first used rather than when the program starts.
//
// Most of a program's start-up cost is the dynamic loader mapping and relocating the libraries it
// was linked against, and these two with their own dependencies (Kerberos, LDAP, ICU, ...) were
// 36 of the 46 shared objects the daemon loaded, used only by a pull or an import. In the
// dynamically linked build their functions are therefore defined in this module as forwarders
// (curl_forward.cc, archive_forward.cc, lazy.h) that open the library on first use; `veskd up`
// opens both at its start (LoadLibraries), so a missing one still stops the daemon at once, and
// the test veskd_links_no_image_library keeps the program free of them. veskd loads 10 shared
// objects: on a quiet machine `veskd --version` takes about 8 ms instead of 22. The static build
// (the programs of the Alpine distribution) links both as usual.
#pragma once

#include "util/error.h"

namespace vesk::api {

/// Opens both libraries now, so that a daemon without them fails at its start, as a program
/// linked against them would, instead of at its first pull. Nothing to do in the static build.
[[nodiscard]] Status LoadLibraries();

}  // namespace vesk::api
