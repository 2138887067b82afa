#include "veskfile/rules.h"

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
  return fmt::format("{}:{}", port->host, port->container);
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

Result<PortMapping> ParsePort(std::string_view text) {
  const std::size_t at = text.find(':');
  if (at == std::string_view::npos)
    return Fail(Errorf("OPEN_PORT expects host:container, got {}", Quote(text)));
  auto host = checkPort(text.substr(0, at));
  if (!host) return Fail(Wrap(host.error(), "host port"));
  auto container = checkPort(text.substr(at + 1));
  if (!container) return Fail(Wrap(container.error(), "container port"));
  return PortMapping{*host, *container};
}

}  // namespace vesk::veskfile
