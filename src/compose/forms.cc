/*
 * Reads the short port and volume forms of a service entry into Port and Mount records.
 * ParseShortPort peels off the protocol, then the target, published part and address from the
 * right, and checks each range with PortRange. ParseShortMount splits on colons, picks the mount
 * type from the source's first character, then checks the mode options and the target.
 */
#include "compose/forms.h"

#include <string>

#include "compose/quantities.h"
#include "util/quote.h"

namespace vesk::compose {
namespace {

struct Range {
  int first = 0;
  int last = 0;
};

// Accepts one port or a FIRST-LAST range, each in 1-65535; `whole` is used only in messages.
// "8000-8002" gives {8000,8002}, while "9-3" fails.
Result<Range> PortRange(std::string_view text, std::string_view whole) {
  const std::size_t dash = text.find('-');
  auto port = [&](std::string_view s) -> Result<int> {
    auto v = ParseInteger(s);
    if (!v || *v < 1 || *v > 65535) {
      return Fail(Errorf("invalid port {}: {} is not a port in 1-65535", Quote(whole), Quote(s)));
    }
    return static_cast<int>(*v);
  };
  auto first = port(text.substr(0, dash));
  if (!first) return Fail(first.error());
  if (dash == std::string_view::npos) return Range{*first, *first};
  auto last = port(text.substr(dash + 1));
  if (!last) return Fail(last.error());
  if (*last < *first)
    return Fail(Errorf("invalid port {}: the range ends before it starts", Quote(whole)));
  return Range{*first, *last};
}

}  // namespace

Result<std::vector<Port>> ParseShortPort(std::string_view text) {
  std::string protocol = "tcp";
  std::string_view portText = text;
  if (const std::size_t slash = portText.rfind('/'); slash != std::string_view::npos) {
    protocol = std::string(portText.substr(slash + 1));
    portText = portText.substr(0, slash);
    if (protocol != "tcp" && protocol != "udp") {
      return Fail(Errorf("invalid port {}: protocol {} is neither tcp nor udp", Quote(text),
                         Quote(protocol)));
    }
  }
  std::string_view address, published, target = portText;
  // Searching colons from the right keeps a bracketed IPv6 address whole: "[::1]:8080:80" gives
  // address "::1", published "8080" and target "80".
  if (const std::size_t last = portText.rfind(':'); last != std::string_view::npos) {
    target = portText.substr(last + 1);
    const std::string_view before = portText.substr(0, last);
    if (const std::size_t first = before.rfind(':'); first != std::string_view::npos) {
      address = before.substr(0, first);
      published = before.substr(first + 1);
      if (address.size() > 1 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
      }
    } else {
      published = before;
    }
  }
  auto targets = PortRange(target, text);
  if (!targets) return Fail(targets.error());
  const int count = targets->last - targets->first + 1;
  Range hosts;
  if (!published.empty()) {
    auto p = PortRange(published, text);
    if (!p) return Fail(p.error());
    hosts = *p;
    const int hostCount = hosts.last - hosts.first + 1;
    // One target may take a published range of any length, so "8000-8002:80" passes. Otherwise the
    // lengths must match, so "8000-8001:80-82" fails.
    if (hostCount != count && !(count == 1 && hostCount >= 1)) {
      return Fail(Errorf("invalid port {}: the two ranges differ in length", Quote(text)));
    }
  }
  std::vector<Port> out;
  // Each target gets the host port at the same offset, e.g. "8000-8001:80-81" maps 80 to 8000 and
  // 81 to 8001.
  for (int i = 0; i < count; ++i) {
    Port p;
    p.target = targets->first + i;
    p.protocol = protocol;
    p.host_ip = std::string(address);
    if (!published.empty()) {
      // One target under a published range: the range is offered as written.
      p.published = count == 1 && hosts.last != hosts.first ? std::string(published)
                                                            : std::to_string(hosts.first + i);
    }
    out.push_back(std::move(p));
  }
  return out;
}

Result<Mount> ParseShortMount(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = text.find(':', start);
    // On the last piece colon is npos and colon - start wraps around, so substr takes the rest of
    // the text.
    parts.emplace_back(text.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  Mount m;
  if (parts.size() == 1) {
    m.type = "volume";
    m.target = parts[0];
  } else if (parts.size() <= 3) {
    m.source = parts[0];
    m.target = parts[1];
    const char first = m.source.empty() ? '\0' : m.source.front();
    m.type = first == '.' || first == '/' || first == '~' ? "bind" : "volume";
    if (parts.size() == 3) {
      std::string_view mode = parts[2];
      // Options are comma separated: "ro,z" sets read_only and accepts z, while an unknown option
      // such as "cached" fails the whole entry.
      while (!mode.empty()) {
        const std::size_t comma = mode.find(',');
        const std::string_view option = mode.substr(0, comma);
        if (option == "ro") {
          m.read_only = true;
        } else if (option == "nocopy") {
          m.nocopy = true;
        } else if (option != "rw" && option != "z" && option != "Z") {
          return Fail(
              Errorf("invalid volume {}: mode {} is not supported", Quote(text), Quote(option)));
        }
        mode = comma == std::string_view::npos ? std::string_view() : mode.substr(comma + 1);
      }
    }
  } else {
    return Fail(Errorf("invalid volume {}: too many colons", Quote(text)));
  }
  // ":/data" is refused for its empty source; a lone target has no source and passes.
  if (m.source.empty() && parts.size() > 1) {
    return Fail(Errorf("invalid volume {}: empty source", Quote(text)));
  }
  // This also checks a lone target, so "data" alone fails.
  if (m.target.empty() || m.target.front() != '/') {
    return Fail(Errorf("invalid volume {}: the mount point must be an absolute path", Quote(text)));
  }
  return m;
}

}  // namespace vesk::compose
