// Object names as Kubernetes takes them: DNS-1123 labels, at most 63 characters of lower-case
// letters, digits and "-", beginning and ending with a letter or digit.
#pragma once

#include <string>
#include <string_view>

namespace vesk::kube {

inline constexpr std::size_t kMaxName = 63;

/// The name for text, derived only from it: lower-cased, every run of other characters turned
/// into one "-", trimmed; a name that had to be cut short, or changed at all, ends in "-" and
/// eight hexadecimal digits of the text's SHA-256, so that two texts never meet in one name.
/// Text that is already a valid name is kept as it is.
std::string ObjectName(std::string_view text);

/// Whether text is a valid name.
bool ValidName(std::string_view text);

}  // namespace vesk::kube
