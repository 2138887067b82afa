// Standard Base64 with padding, as the token is stored in settings.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

std::string Base64Encode(std::string_view data);
/// Line breaks are ignored; anything else that is not canonical padded Base64 gives nothing.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace vesk
