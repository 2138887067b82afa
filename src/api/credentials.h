// Registry credentials from the standard container-tool store of the daemon's user: the
// config.json under $DOCKER_CONFIG or ~/.docker, with its credential helper programs. A
// credential is only ever handed to the HTTP layer; it is never logged, printed or written.
#pragma once

#include <optional>
#include <string>

#include "api/http.h"
#include "util/error.h"

namespace vesk::api {

/// The credential for a registry host, or nothing for anonymous access. A broken store or a
/// failing helper is an error; a store without an entry for the host is not.
Result<std::optional<Credential>> LookupCredential(const std::string& host);

/// The credential for a reference's registry: the common tools file the default registry's
/// under its index host, so that one is looked up first.
Result<std::optional<Credential>> LookupCredentialFor(const std::string& registry);

/// The config.json the lookup reads.
std::string CredentialConfigPath();

}  // namespace vesk::api
