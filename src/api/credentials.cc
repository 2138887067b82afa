/*
 * Finds a registry credential in the container tool's config.json, trying a credHelpers entry for
 * the host first, then a credsStore that answers for every host, then a matching auths entry. A
 * helper is an external program run with "get" and the host on standard input, and its JSON reply
 * is read. An auths entry gives either a base64 "user:password" pair, an identity token or plain
 * username and password fields.
 */
#include "api/credentials.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "api/settings.h"
#include "system/accounts.h"
#include "util/files.h"
#include "util/jsondecode.h"
#include "util/process.h"

namespace vesk::api {
namespace {

// Bounds a helper that hangs, so a lookup cannot block forever.
constexpr std::chrono::seconds kHelperTimeout{30};

// HOME when it is set and not empty, else the account home of the effective user, else /root.
std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  return system::HomeDir(geteuid()).value_or("/root");
}

// "https://host:5000/v1/" and "host:5000" name the same registry.
std::string HostOf(std::string key) {
  if (const auto scheme = key.find("://"); scheme != std::string::npos) key.erase(0, scheme + 3);
  return key.substr(0, key.find('/'));
}

// A missing key, a non-string value or a non-object all read as an empty string, so absent fields
// need no separate check.
std::string StringAt(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<std::string> Base64Decode(const std::string& in) {
  // Only padded input is taken. Eight characters make a six-byte buffer, trimmed below by the
  // padding count.
  if (in.size() % 4 != 0) return Fail(Error("invalid base64 in credential store"));
  std::string out(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0) return Fail(Error("invalid base64 in credential store"));
  // An eight-character input ending in "==" reports six bytes here and is cut to four.
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (auto it = in.rbegin(); it != in.rend() && *it == '='; ++it)
    --len;
  out.resize(len);
  return out;
}

Result<std::optional<Credential>> FromHelper(const std::string& helper, const std::string& host) {
  process::Command cmd;
  cmd.argv = {"docker-credential-" + helper, "get"};
  cmd.input = host;
  cmd.timeout = kHelperTimeout;
  auto ran = process::Run(cmd);
  if (!ran) return Fail(Wrap(ran.error(), "credential helper " + helper));
  // A failed run's output is tested only for the not-found phrase and is never put into the error.
  if (!ran->ok()) {
    // The helpers' way of saying "no entry"; anything else is a real failure. Their output is
    // never quoted back, in case it holds a secret.
    if (ran->out.find("credentials not found") != std::string::npos) return std::nullopt;
    return Fail(Wrap(ran->ExitError(), "credential helper " + helper));
  }
  auto reply = json::Parse(ran->out);
  if (!reply) return Fail(Errorf("credential helper {}: invalid reply", helper));
  Credential c{StringAt(*reply, "Username"), StringAt(*reply, "Secret")};
  // An empty reply means no credential, not an error.
  if (c.username.empty() && c.password.empty()) return std::nullopt;
  // The helpers' way of handing out an identity token instead of a password.
  if (c.username == "<token>") {
    c.identity_token = std::move(c.password);
    c.password.clear();
  }
  return c;
}

}  // namespace

std::string CredentialConfigPath() {
  if (const char* dir = std::getenv("DOCKER_CONFIG"); dir != nullptr && *dir != '\0') {
    return std::string(dir) + "/config.json";
  }
  return HomeDir() + "/.docker/config.json";
}

Result<std::optional<Credential>> LookupCredential(const std::string& host) {
  const std::string path = CredentialConfigPath();
  auto text = files::Read(path);
  if (!text) {
    // A file that cannot be read because it is absent means anonymous access; any other read
    // failure is an error.
    if (!files::Exists(path)) return std::nullopt;
    return Fail(text.error());
  }
  auto config = json::Parse(*text);
  if (!config || !config->is_object()) return Fail(Errorf("read {}: invalid JSON", path));

  if (auto helpers = config->find("credHelpers");
      helpers != config->end() && helpers->is_object()) {
    for (const auto& [key, value] : helpers->items()) {
      // The first helper key whose host matches decides, even when the helper then finds nothing;
      // a non-string value is passed over.
      if (HostOf(key) == host && value.is_string()) {
        return FromHelper(value.get<std::string>(), host);
      }
    }
  }
  // With a store set, auths entries are never consulted.
  if (const std::string store = StringAt(*config, "credsStore"); !store.empty()) {
    return FromHelper(store, host);
  }
  if (auto auths = config->find("auths"); auths != config->end() && auths->is_object()) {
    for (const auto& [key, entry] : auths->items()) {
      if (HostOf(key) != host) continue;
      const std::string identity = StringAt(entry, "identitytoken");
      // The auth field wins over the separate fields; an identity token found beside it is handed
      // on too.
      if (const std::string auth = StringAt(entry, "auth"); !auth.empty()) {
        auto decoded = Base64Decode(auth);
        if (!decoded) return Fail(decoded.error());
        // Splitting at the first colon lets the password itself hold colons.
        const auto colon = decoded->find(':');
        if (colon == std::string::npos) return Fail(Errorf("read {}: invalid auth entry", path));
        return Credential{decoded->substr(0, colon), decoded->substr(colon + 1), identity};
      }
      if (!identity.empty()) return Credential{StringAt(entry, "username"), "", identity};
      Credential c{StringAt(entry, "username"), StringAt(entry, "password")};
      // An entry with neither auth, token nor username is skipped, so a later key of the same host
      // may still answer.
      if (!c.username.empty()) return c;
    }
  }
  return std::nullopt;
}

Result<std::optional<Credential>> LookupCredentialFor(const std::string& registry) {
  // The default import registry is tried under both of its index host names first; the first error
  // or credential found is returned, otherwise the lookup falls to the registry's own name.
  if (registry == kDefaultImportRegistry) {
    for (const char* host : {"index.docker.io", "docker.io"}) {
      auto c = LookupCredential(host);
      if (!c || *c) return c;
    }
  }
  return LookupCredential(registry);
}

}  // namespace vesk::api
