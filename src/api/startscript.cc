/*
 * Decodes an image configuration's JSON into an ImageConfig, then turns that into a /bin/sh start
 * script. Parsing needs os, architecture and the main "config" fields to decode. A bad User,
 * StopSignal or Healthcheck drops only those three values. StartScript emits, in order, the Env
 * defaults, a working-directory change, the default arguments and a final exec, with every
 * configured value passed through ShellQuote.
 */
#include "api/startscript.h"

#include "util/jsondecode.h"

namespace vesk::api {
namespace {

// The two PATH values the container init gives every project (the daemon's list first, then its
// own last entry, which the shell ends up with).
constexpr std::string_view kDefaultPaths =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin|"
    "/sbin:/bin:/usr/sbin:/usr/bin:/usr/local/bin";

// Accepts only names that export can take: letters, digits and "_", not starting with a digit.
// StartScript skips entries such as "1X" or "MY-VAR".
bool ShellName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string Words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += ShellQuote(w);
  }
  return out;
}

}  // namespace

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // The quote closes the word, adds an escaped quote and reopens the word, so it's becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

Result<ImageConfig> ParseImageConfig(std::string_view text) {
  auto value = json::Parse(text);
  if (!value || !value->is_object()) return Fail(Error("image configuration is not a JSON object"));
  ImageConfig c;
  auto top = json::DecodeObject(*value,
                                {json::Str("os", c.os), json::Str("architecture", c.architecture)});
  if (!top) return Fail(Wrap(top.error(), "image configuration"));
  if (const auto it = value->find("config"); it != value->end() && it->is_object()) {
    const json::Field health{
        "Healthcheck", [&c](const json::Value& v) {
          // A null Healthcheck leaves c.healthcheck empty and still counts as decoded.
          if (v.is_null()) return true;
          if (!v.is_object()) return false;
          ImageHealthcheck h;
          if (!json::DecodeObject(
                  v, {json::StrList("Test", h.test), json::Int("Interval", h.interval),
                      json::Int("Timeout", h.timeout), json::Int("StartPeriod", h.start_period),
                      json::Int("Retries", h.retries)})) {
            return false;
          }
          c.healthcheck = std::move(h);
          return true;
        }};
    auto inner = json::DecodeObject(
        *it, {json::StrList("Env", c.env), json::Str("WorkingDir", c.working_dir),
              json::StrList("Entrypoint", c.entrypoint), json::StrList("Cmd", c.cmd)});
    if (!inner) return Fail(Wrap(inner.error(), "image configuration"));
    // Read apart: an image whose tools wrote one of these oddly still imports, without them.
    std::string user, stop_signal;
    // This is a second pass, so its failure costs only these fields. The healthcheck is reset
    // because the lambda may already have stored it before another field in this pass failed.
    if (json::DecodeObject(
            *it, {json::Str("User", user), json::Str("StopSignal", stop_signal), health})) {
      c.user = std::move(user);
      c.stop_signal = std::move(stop_signal);
    } else {
      c.healthcheck.reset();
    }
  }
  return c;
}

std::string StartScript(const ImageConfig& config) {
  std::string s =
      "#!/bin/sh\n"
      "# Written by vesk image import from the image's configuration.\n";
  for (const auto& entry : config.env) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    const std::string value = ShellQuote(entry.substr(eq + 1));
    if (name == "PATH") {
      // PATH is replaced only while it equals one of the two defaults, since the "|" in
      // kDefaultPaths separates case patterns. A PATH the project set itself stays.
      s += fmt::format("case \"$PATH\" in {}) export PATH={} ;; esac\n", kDefaultPaths, value);
    } else if (ShellName(name)) {
      // ${NAME+set} is non-empty whenever NAME is set, even to an empty value, so only unset names
      // get the image's value.
      s += fmt::format("[ -n \"${{{}+set}}\" ] || export {}={}\n", name, name, value);
    }
  }
  // Only an absolute WorkingDir is applied, and only when the script starts in "/".
  if (config.working_dir.starts_with('/')) {
    s += fmt::format("if [ \"$(pwd)\" = / ]; then cd {} || exit 1; fi\n",
                     ShellQuote(config.working_dir));
  }
  if (!config.cmd.empty()) {
    // Cmd becomes the arguments only when the project passed none.
    s += fmt::format("[ \"$#\" -gt 0 ] || set -- {}\n", Words(config.cmd));
  }
  if (config.entrypoint.empty()) {
    // Without an Entrypoint the arguments themselves are the command, and having none at all exits
    // with 127.
    s += "if [ \"$#\" -eq 0 ]; then\n"
         "  echo 'the image names no command (Entrypoint or Cmd) and the project gives none' >&2\n"
         "  exit 127\n"
         "fi\n"
         "exec \"$@\"\n";
  } else {
    s += fmt::format("exec {} \"$@\"\n", Words(config.entrypoint));
  }
  return s;
}

}  // namespace vesk::api
