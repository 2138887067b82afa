#include "veskfile/rules.h"

#include <arpa/inet.h>

#include <algorithm>

#include "util/jsondecode.h"
#include "util/path.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace vesk::veskfile {

const std::regex& networkNamePattern() {
  // Interface names are limited to 15 bytes, and the bridge is named after the network.
  static const std::regex pattern("^[A-Za-z][A-Za-z0-9_-]{0,14}$");
  return pattern;
}

const std::regex& imageNamePattern() {
  // The registry reference is built as <prefix>/<name>:1.0, so a path or a tag cannot be part
  // of the name.
  static const std::regex pattern("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$");
  return pattern;
}

const std::regex& volumeNamePattern() {
  static const std::regex pattern("^[A-Za-z0-9][A-Za-z0-9_.-]{0,63}$");
  return pattern;
}

bool matches(const std::regex& pattern, std::string_view s) {
  return std::regex_match(s.begin(), s.end(), pattern);
}

Result<Instruction> splitInstruction(std::string_view line) {
  const std::size_t at = line.find_first_of(" \t");
  if (at == std::string_view::npos) return Fail(Errorf("invalid instruction {}", Quote(line)));
  return Instruction{line.substr(0, at), utf8::TrimSpace(line.substr(at + 1))};
}

std::string resolveHostPath(std::string_view dir, std::string_view text) {
  text = utf8::TrimSpace(text);
  if (text.empty() || text == ".") return std::string(dir);
  if (text.front() == '/') return path::Clean(text);
  return path::Join(dir, text);
}

std::string containerPath(std::string_view text) {
  text = utf8::TrimSpace(text);
  if (text.empty() || text == ".") return "/app";
  // Paths written on Windows hosts arrive with backslashes.
  std::string p(text);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.front() != '/') p.insert(0, 1, '/');
  return path::Clean(p);
}

Result<std::pair<std::string, std::string>> splitKV(std::string_view arg) {
  const std::size_t at = std::min(arg.find(':'), arg.find('='));
  if (at == std::string_view::npos) return Fail(Error("SET_ENV expects KEY=value or KEY:value"));
  return std::pair{std::string(arg.substr(0, at)), std::string(arg.substr(at + 1))};
}

Result<int> checkPort(std::string_view side) {
  std::string_view digits = utf8::TrimSpace(side);
  bool negative = false;
  // A sign is accepted as any decimal reader would; the range check rejects what it must.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  constexpr int kMax = 65535;
  int value = 0;
  bool valid = !digits.empty();
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    // Saturate: anything past the range fails the same way however large it is.
    value = std::min(value * 10 + (c - '0'), kMax + 1);
  }
  if (!valid || negative || value < 1 || value > kMax)
    return Fail(Errorf("{} is not a port in 1-65535", Quote(side)));
  return value;
}

Result<std::string> parsePort(std::string_view arg) {
  auto port = ParsePort(arg);
  if (!port) return Fail(port.error());
  return port->Text();
}

Result<std::vector<std::string>> parseStartWith(std::string_view arg) {
  auto value = json::Parse(arg);
  if (!value) return Fail(value.error());
  std::vector<std::string> cmd;
  // null decodes to an empty list, as everywhere else the project reads JSON lists.
  if (value->is_null()) return cmd;
  if (!value->is_array())
    return Fail(Errorf("cannot decode {} into a list of strings", value->type_name()));
  for (const auto& element : *value) {
    if (!element.is_string())
      return Fail(Errorf("cannot decode {} into a string (element {})", element.type_name(),
                         cmd.size() + 1));
    cmd.push_back(element.get<std::string>());
  }
  return cmd;
}

bool isHostPath(std::string_view s) {
  return s.starts_with("/") || s.starts_with("./") || s.starts_with("../");
}

Result<Volume> parseVolume(std::string_view dir, std::string_view arg) {
  const std::size_t at = arg.find(':');
  if (at == std::string_view::npos) return Volume{VolumeAnonymous, "", "", containerPath(arg)};
  const std::string_view source = utf8::TrimSpace(arg.substr(0, at));
  const std::string_view target = utf8::TrimSpace(arg.substr(at + 1));
  if (source.empty() || target.empty())
    return Fail(Error("VOLUME expects name:container, host:container, or a container path"));
  if (isHostPath(source))
    return Volume{VolumeBind, "", resolveHostPath(dir, source), containerPath(target)};
  if (!matches(volumeNamePattern(), source))
    return Fail(Errorf("volume name {} is not allowed", Quote(source)));
  return Volume{VolumeNamed, std::string(source), "", containerPath(target)};
}

std::string PortMapping::Text() const {
  std::string text = fmt::format("{}:{}", host, container);
  if (!everyAddress()) text = address + ":" + text;
  if (protocol != "tcp") text += "/" + protocol;
  return text;
}

Result<std::string> checkAddress(std::string_view text) {
  const std::string address(utf8::TrimSpace(text));
  in_addr parsed{};
  // inet_pton takes only the four-part dotted form, so "127.1" or "0x7f.0.0.1" are refused.
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1)
    return Fail(Errorf("{} is not an IPv4 address", Quote(text)));
  return address;
}

Result<PortMapping> ParsePort(std::string_view text) {
  PortMapping mapping;
  std::string_view ports = text;
  if (const std::size_t slash = text.rfind('/'); slash != std::string_view::npos) {
    const std::string_view protocol = utf8::TrimSpace(text.substr(slash + 1));
    if (protocol != "tcp" && protocol != "udp") {
      return Fail(Errorf("protocol: {} is not tcp or udp", Quote(text.substr(slash + 1))));
    }
    mapping.protocol = std::string(protocol);
    ports = text.substr(0, slash);
  }
  std::size_t at = ports.find(':');
  if (at == std::string_view::npos)
    return Fail(Errorf("OPEN_PORT expects host:container, got {}", Quote(text)));
  // A leading address is told apart by its dots: a port never has one, and "80:80:80" keeps
  // failing on its container side as it always did.
  const std::size_t second = ports.find(':', at + 1);
  if (second != std::string_view::npos && ports.substr(0, at).find('.') != std::string_view::npos) {
    auto address = checkAddress(ports.substr(0, at));
    if (!address) return Fail(Wrap(address.error(), "host address"));
    mapping.address = std::move(*address);
    ports.remove_prefix(at + 1);
    at = ports.find(':');
  }
  auto host = checkPort(ports.substr(0, at));
  if (!host) return Fail(Wrap(host.error(), "host port"));
  auto container = checkPort(ports.substr(at + 1));
  if (!container) return Fail(Wrap(container.error(), "container port"));
  mapping.host = *host;
  mapping.container = *container;
  return mapping;
}

}  // namespace vesk::veskfile
