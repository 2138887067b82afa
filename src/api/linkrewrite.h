// The link rule of an imported image: a link's target must name a place inside the image as
// seen from the link's own directory, so that nothing on the host that follows a link in the
// store can leave the image. Absolute targets and targets that climb above the root are written
// as the relative link the container itself would resolve them to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::api {

/// Whether a relative target holds a ".." element.
bool HasDotDot(std::string_view target);

/// The relative target to store instead of target, for a link in directory dir (relative to
/// the image root, "." for the root, as the kernel resolves it); nullopt when target stays as
/// it is. A relative target with ".." is written in its clean form (".." only in front), so
/// that no link already in the image can turn a harmless-looking target into a way out.
std::optional<std::string> RewriteLinkTarget(std::string_view dir, std::string_view target);

}  // namespace vesk::api
