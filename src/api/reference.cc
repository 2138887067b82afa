/*
 * Parses and checks image references. ParseReference takes only the strict form
 * host/repository:tag and checks each part. ParseImportReference accepts the shorter forms: it
 * fills in the default host, the tag latest and the "library/" prefix, rebuilds the strict text
 * and passes it to ParseReference, then puts any digest in place of the tag. ImageReference names
 * a store image under the registry prefix with the tag 1.0.
 */
#include "api/reference.h"

#include "api/settings.h"
#include "util/quote.h"

namespace vesk::api {
namespace {

bool LowerAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// One path element: lower-case letters and digits, joined by ".", "_", "__" or runs of "-".
bool ValidComponent(std::string_view c) {
  // Example: "a-b", "a--b" and "a__b" pass; "a..b", "a___b" and "-a" fail, since separators are
  // checked only between runs of letters and digits.
  if (c.empty() || !LowerAlnum(c.front()) || !LowerAlnum(c.back())) return false;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (LowerAlnum(c[i])) continue;
    std::size_t j = i;
    while (j < c.size() && !LowerAlnum(c[j]))
      ++j;
    const std::string_view sep = c.substr(i, j - i);
    const bool dashes = sep.find_first_not_of('-') == std::string_view::npos;
    if (sep != "." && sep != "_" && sep != "__" && !dashes) return false;
    // i jumps to the separator's last character, so the loop's ++i lands on the next letter or
    // digit; the back check guarantees that one follows.
    i = j - 1;
  }
  return true;
}

bool ValidTag(std::string_view t) {
  // Tags may use upper case, unlike repository elements; they have at most 128 characters and
  // start with neither a dot nor a dash.
  if (t.empty() || t.size() > 128 || t.front() == '.' || t.front() == '-') return false;
  for (char c : t) {
    const bool word = LowerAlnum(c) || (c >= 'A' && c <= 'Z') || c == '_';
    if (!word && c != '.' && c != '-') return false;
  }
  return true;
}

bool ValidHost(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h) {
    const bool ok = LowerAlnum(c) || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == ':' ||
                    c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<Reference> ParseReference(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return Fail(Errorf("invalid reference {}: {}", Quote(text), why));
  };
  // The host is everything before the first slash, so text without a slash is refused here instead
  // of getting a default host.
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return bad("no registry host");
  Reference ref;
  ref.registry = std::string(text.substr(0, slash));
  if (!ValidHost(ref.registry)) return bad("invalid registry host");
  std::string_view rest = text.substr(slash + 1);
  // The last colon of the remainder splits off the tag; a port was already cut away with the host,
  // so it cannot be taken for a tag.
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return bad("no tag");
  ref.tag = std::string(rest.substr(colon + 1));
  rest = rest.substr(0, colon);
  if (!ValidTag(ref.tag)) return bad("invalid tag");
  if (rest.empty() || rest.size() > 255) return bad("invalid repository length");
  std::size_t start = 0;
  // Using <= lets a trailing slash yield an empty element, which ValidComponent refuses, as it
  // refuses the empty element of "a//b".
  while (start <= rest.size()) {
    const auto end = std::min(rest.find('/', start), rest.size());
    if (!ValidComponent(rest.substr(start, end - start))) {
      return bad(
          "repository can only contain lower-case letters, digits and the separators . _ - /");
    }
    start = end + 1;
  }
  ref.repository = std::string(rest);
  return ref;
}

Result<Reference> ParseImportReference(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return Fail(Errorf("invalid reference {}: {}", Quote(text), why));
  };
  std::string_view rest = text;
  std::string digest;
  if (const auto at = rest.find('@'); at != std::string_view::npos) {
    digest = std::string(rest.substr(at + 1));
    rest = rest.substr(0, at);
    // 7 + 64 is "sha256:" followed by 64 digits; find_first_not_of starting at 7 checks only the
    // digits.
    const bool hex = digest.size() == 7 + 64 && digest.starts_with("sha256:") &&
                     digest.find_first_not_of("0123456789abcdef", 7) == std::string::npos;
    if (!hex) return bad("a digest is sha256: and 64 lower-case hex digits");
  }
  std::string host;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    const std::string_view first = rest.substr(0, slash);
    // The first element is a host only when it has a dot or a colon or is localhost: in "ubuntu/x"
    // it is a repository element, in "host:5000/x" it is a host.
    if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") {
      host = std::string(first);
      rest = rest.substr(slash + 1);
    }
  }
  if (host.empty() || host == "docker.io" || host == "index.docker.io")
    host = DefaultRegistryHost();
  std::string tag = "latest";
  const auto last_slash = rest.rfind('/');
  // A colon counts as the tag separator only after the last slash. Example: "a/b:1" gives the tag
  // 1, while "a/b" keeps latest.
  if (const auto colon = rest.rfind(':');
      colon != std::string_view::npos &&
      (last_slash == std::string_view::npos || colon > last_slash)) {
    tag = std::string(rest.substr(colon + 1));
    rest = rest.substr(0, colon);
  }
  std::string path(rest);
  // On the default host a single-element path gets "library/": "alpine" becomes
  // library/alpine:latest.
  if (host == DefaultRegistryHost() && !path.empty() && path.find('/') == std::string::npos) {
    path = "library/" + path;
  }
  auto ref = ParseReference(host + "/" + path + ":" + tag);
  // The inner message is cut after its last ": " so that only its reason is kept and is wrapped
  // again with the caller's own text.
  if (!ref) return bad(ref.error().message().substr(ref.error().message().rfind(": ") + 2));
  // The digest replaces the tag only after the check, so the check ran with the tag the text gave,
  // or latest.
  if (!digest.empty()) ref->tag = digest;
  return ref;
}

Result<Reference> ImageReference(std::string_view name) {
  // name must form valid repository elements once appended to RegistryPrefix; otherwise the error
  // quotes the whole built text.
  return ParseReference(RegistryPrefix() + std::string(name) + ":1.0");
}

}  // namespace vesk::api
