// The step cache: the tree and configuration after each step that changes the tree, under
// /var/lib/vesk/build/cache/<key>, the key a digest of the parent step's key, the instruction with
// the values it expanded, and for COPY and ADD the digest of what they copy. Trees are kept as
// hard links of the step's tree: a build never changes a file in place (COPY, ADD and a RUN's
// changes put new files where old ones were), so a kept tree stays as it was. The cache is held
// within VESK_BUILD_CACHE_MAX_BYTES (default 4 GiB of file data), the oldest entries dropped
// first; a build holds the cache lock while it takes or adds entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "build/config.h"
#include "util/error.h"

namespace vesk::build {

/// A key: the parent's key and what the step did.
std::string StepKey(std::string_view parent, std::string_view step);

struct CacheHit {
  std::string tree;
  Config config;
};

/// The entry of key, if the cache holds it (its use makes it the newest). It is held, never
/// dropped by the bound, until ReleaseStep: a build links it in later, when a step needs it.
std::optional<CacheHit> LookupStep(const std::string& key);
void ReleaseStep(const std::string& key);
/// Keeps tree and config under key; a failure only costs a later rebuild.
void StoreStep(const std::string& key, const std::string& tree, const Config& config);
/// Copies a tree as hard links (a kept one back into a build, or a build's into the cache).
Status LinkTree(const std::string& from, const std::string& to);
/// Empties the cache; returns the entries removed.
Result<std::size_t> PruneCache();

}  // namespace vesk::build
