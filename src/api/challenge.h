// The authentication challenge of a registry: the WWW-Authenticate header of its 401 answer.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vesk::api {

struct Challenge {
  std::string scheme;                         // lower case: "basic", "bearer"
  std::map<std::string, std::string> params;  // keys in lower case; quoted values unescaped
};

/// The scheme and the parameters of a header value such as
/// `Bearer realm="https://auth/token",service="registry",scope="repository:a:pull"`.
Challenge ParseChallenge(std::string_view header);

}  // namespace vesk::api
