// The two outside endpoints the daemon talks to, probed exactly where it would: the registry's
// "/v2/" over TLS with the daemon's trust settings, and the DNS upstream with one query. Nothing
// else is contacted.
#include <random>

#include "api/http.h"
#include "api/registry.h"
#include "dns/upstream.h"
#include "doctor/checks.h"

namespace vesk::doctor {
namespace {

constexpr std::chrono::seconds kUpstreamLimit{3};

// A query for the root's name servers: any resolver answers it from its own data.
std::string RootQuery(std::uint16_t id) {
  std::string q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xff);
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // RD; one question
  q += std::string("\x00\x00\x02\x00\x01", 5);                       // ".", NS, IN
  return q;
}

}  // namespace

Check CheckRegistry(const Context& c) {
  const std::string name = "registry";
  const std::string& host = c.settings.registry_host;
  auto probe = api::ProbeRegistry(host, c.settings.registry_ca);
  if (!probe) {
    if (probe.error().Is(api::ErrUntrustedCertificate())) {
      return Failed(name, fmt::format("the TLS certificate of {} is not trusted", host),
                    "set VESK_REGISTRY_CA to the CA bundle that signed it, or add that CA to the "
                    "system's trust store");
    }
    return Failed(name,
                  fmt::format("https://{}/v2/ does not answer: {}", host, probe.error().message()),
                  "check VESK_REGISTRY and that this host reaches the registry");
  }
  return Ok(name, fmt::format("https://{}/v2/ answers over trusted TLS", host));
}

Check CheckUpstream(const Context& c) {
  const std::string name = "dns upstream";
  const std::string& text = c.settings.dns_upstream;
  const std::string fix =
      "set VESK_DNS_UPSTREAM to a resolver this host reaches (address:port), then restart the "
      "daemon";
  auto endpoint = dns::ParseEndpoint(text);
  if (!endpoint) return Failed(name, endpoint.error().message(), fix);
  std::random_device rd;
  const auto id = static_cast<std::uint16_t>(rd());
  auto reply = dns::Exchange(RootQuery(id), *endpoint, kUpstreamLimit, -1);
  if (!reply) {
    return Failed(name, fmt::format("{} does not answer: {}", text, reply.error().message()), fix);
  }
  return Ok(name, fmt::format("{} answers", text));
}

}  // namespace vesk::doctor
