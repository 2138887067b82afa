/*
 * Turns VeskFile text into a File. ParseString cuts the content into lines, and Parser trims each
 * one, skips blanks and comments, and splits the rest into an instruction and its argument. The
 * instruction name picks a Rule, whose apply function checks the argument and writes it into the
 * File held by a Builder. Parser keeps one seen flag per Rule, so an instruction marked once is
 * refused the second time. finish, called after the last line, requires USE_IMAGE and fills in a
 * default working directory. The first failing line stops parsing, and its error is wrapped with
 * that line's number.
 */
#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "util/quote.h"
#include "util/utf8.h"
#include "veskfile/file.h"
#include "veskfile/rules.h"

namespace vesk::veskfile {
namespace {

// The bound and its message are those of Go's bufio.Scanner with its default 64 KiB buffer,
// which must hold the line and its line feed.
constexpr std::size_t kMaxLine = 65535;

// One shared Error, built on first use, so every over-long line fails with the same message.
const Error& lineTooLong() {
  static const Error err("bufio.Scanner: token too long");
  return err;
}

// Takes the next line off `rest`. The limit counts a carriage return before the line feed,
// because the scanner only drops it after the line has fitted in its buffer.
Result<std::string_view> nextLine(std::string_view& rest) {
  const std::size_t feed = rest.find('\n');
  const std::string_view raw = rest.substr(0, feed);
  if (raw.size() > kMaxLine) return Fail(lineTooLong());
  // With no line feed left, the whole remainder is taken, so a file without a final line feed
  // still yields its last line. A final line feed leaves rest empty rather than adding a blank
  // line.
  rest.remove_prefix(feed == std::string_view::npos ? rest.size() : feed + 1);
  return raw.ends_with('\r') ? raw.substr(0, raw.size() - 1) : raw;
}

// dir refers to the caller's string, so that string must outlive the Parser that holds this
// Builder; the rules use it to resolve relative host paths.
struct Builder {
  const std::string& dir;
  File file;
};

using Apply = Status (*)(Builder&, std::string_view arg);

// once marks an instruction that may appear at most one time; apply receives the argument already
// trimmed.
struct Rule {
  std::string_view name;
  bool once;
  Apply apply;
};

Status useImage(Builder& b, std::string_view arg) {
  if (!matches(imageNamePattern(), arg))
    return Fail(
        Errorf("image name {} is not allowed (letters, digits, '.', '_', '-'; no tag and no '/')",
               Quote(arg)));
  b.file.Image = arg;
  return {};
}

Status setName(Builder& b, std::string_view arg) {
  if (arg.find_first_of(" \t/") != std::string_view::npos)
    return Fail(Errorf("container name {} is not allowed", Quote(arg)));
  b.file.Name = arg;
  return {};
}

Status copyFrom(Builder& b, std::string_view arg) {
  b.file.CopyFrom = resolveHostPath(b.dir, arg);
  return {};
}

Status setWorkdir(Builder& b, std::string_view arg) {
  b.file.Workdir = containerPath(arg);
  return {};
}

Status network(Builder& b, std::string_view arg) {
  // Checked before the pattern, because vesk0 would otherwise match it and be accepted.
  if (arg == "vesk0") return Fail(Error("network vesk0 is the default; omit NETWORK to use it"));
  if (!matches(networkNamePattern(), arg))
    return Fail(
        Errorf("network name {} must be 1-15 bytes, start with a letter, and contain only letters, "
               "digits, '_' or '-'",
               Quote(arg)));
  b.file.Network = arg;
  return {};
}

Status startWith(Builder& b, std::string_view arg) {
  auto cmd = parseStartWith(arg);
  if (!cmd) return Fail(Wrap(cmd.error(), "START_WITH must be a JSON array of strings"));
  // Replaces any command built so far, so EXECUTE lines before START_WITH are dropped and EXECUTE
  // lines after it are appended.
  b.file.Cmd = std::move(*cmd);
  return {};
}

Status execute(Builder& b, std::string_view arg) {
  // Appends the argument as one list element, with no JSON decoding: EXECUTE a followed by EXECUTE
  // b gives {"a", "b"}.
  b.file.Cmd.emplace_back(arg);
  return {};
}

Status setEnv(Builder& b, std::string_view arg) {
  auto kv = splitKV(arg);
  if (!kv) return Fail(kv.error());
  auto& [key, value] = *kv;
  if (key.empty() || key.find_first_of(" \t=") != std::string::npos)
    return Fail(Errorf("invalid environment name {}", Quote(key)));
  // Assigned by key, so a key set twice keeps its last value.
  b.file.Env[key] = std::move(value);
  return {};
}

Status openPort(Builder& b, std::string_view arg) {
  auto port = parsePort(arg);
  if (!port) return Fail(port.error());
  b.file.Ports.push_back(std::move(*port));
  return {};
}

Status volume(Builder& b, std::string_view arg) {
  auto v = parseVolume(b.dir, arg);
  if (!v) return Fail(v.error());
  b.file.Volumes.push_back(std::move(*v));
  return {};
}

Status stopSignal(Builder& b, std::string_view arg) {
  auto sig = ParseSignal(arg);
  if (!sig) return Fail(sig.error());
  b.file.StopSignal = *sig;
  return {};
}

Status init(Builder& b, std::string_view arg) {
  if (arg != "on" && arg != "off")
    return Fail(Errorf("INIT expects on or off, got {}", Quote(arg)));
  // Only the exact lower-case words are accepted; "On" is refused.
  b.file.Init = arg == "on";
  return {};
}

Status restart(Builder& b, std::string_view arg) {
  constexpr std::string_view kFailure = "on-failure";
  bool valid = arg == "no" || arg == "always" || arg == "unless-stopped" || arg == kFailure;
  if (arg.starts_with("on-failure:")) {
    // The digits after the colon. This result replaces the check above, so "on-failure:" with
    // nothing after it fails. "on-failure:3" and "on-failure:03" pass, while "on-failure:0" and
    // "on-failure:1234567890" fail.
    const std::string_view n = arg.substr(kFailure.size() + 1);
    valid = !n.empty() && n.size() <= 9 && n.find_first_not_of("0123456789") == n.npos &&
            n.find_first_not_of('0') != n.npos;
  }
  if (!valid)
    return Fail(
        Errorf("restart policy {} is not allowed (no, on-failure[:N] with N at least 1, "
               "always or unless-stopped)",
               Quote(arg)));
  // Stored as written, so a leading zero as in "03" is kept.
  b.file.Restart = arg;
  return {};
}

Status healthCheck(Builder& b, std::string_view arg) {
  auto check = ParseHealthCheck(arg);
  if (!check) return Fail(check.error());
  b.file.Health = std::move(*check);
  return {};
}

Status limitMemory(Builder& b, std::string_view arg) {
  auto bytes = ParseMemory(arg);
  if (!bytes) return Fail(bytes.error());
  b.file.MemoryLimit = *bytes;
  return {};
}

Status limitCpus(Builder& b, std::string_view arg) {
  auto cpus = parseCpus(arg);
  if (!cpus) return Fail(cpus.error());
  b.file.CpuLimit = *cpus;
  return {};
}

Status limitPids(Builder& b, std::string_view arg) {
  auto pids = parsePids(arg);
  if (!pids) return Fail(pids.error());
  b.file.PidsLimit = *pids;
  return {};
}

Status build(Builder& b, std::string_view arg) {
  b.file.Build = resolveHostPath(b.dir, arg);
  return {};
}

// seen_ in Parser is indexed by position in this array, and a lookup stops at the first entry
// whose name matches.
constexpr std::array kRules = {
    Rule{"USE_IMAGE", true, useImage},
    Rule{"NAME", true, setName},
    Rule{"COPY", true, copyFrom},
    Rule{"SET_WORKDIR", true, setWorkdir},
    Rule{"NETWORK", true, network},
    Rule{"START_WITH", true, startWith},
    Rule{"EXECUTE", false, execute},
    Rule{"SET_ENV", false, setEnv},
    Rule{"OPEN_PORT", false, openPort},
    Rule{"VOLUME", false, volume},
    Rule{"STOP_SIGNAL", true, stopSignal},
    Rule{"INIT", true, init},
    Rule{"RESTART", true, restart},
    Rule{"HEALTHCHECK", true, healthCheck},
    Rule{"LIMIT_MEMORY", true, limitMemory},
    Rule{"LIMIT_CPUS", true, limitCpus},
    Rule{"LIMIT_PIDS", true, limitPids},
    Rule{"BUILD", true, build},
};

class Parser {
 public:
  explicit Parser(const std::string& dir) : b_{dir, {}} {}

  Status line(std::string_view text) {
    text = utf8::TrimSpace(text);
    // Blank lines and comment lines apply nothing, but ParseString still counts them.
    if (text.empty() || text.starts_with("!!") || text.starts_with("#")) return {};
    auto ins = splitInstruction(text);
    if (!ins) return Fail(ins.error());
    for (std::size_t i = 0; i < kRules.size(); ++i) {
      const Rule& rule = kRules[i];
      if (rule.name != ins->name) continue;
      // The flag is set before apply runs. EXECUTE, SET_ENV, OPEN_PORT and VOLUME are not marked
      // once, so they may repeat.
      if (rule.once && seen_[i]) return Fail(Errorf("{} can be set only once", rule.name));
      seen_[i] = true;
      return rule.apply(b_, ins->arg);
    }
    // Names are compared exactly, so "use_image" is unknown.
    return Fail(Errorf("unknown instruction {}", ins->name));
  }

  // Rvalue-qualified, so it is called on a moved parser, once, after every line has been applied.
  Result<File> finish() && {
    if (b_.file.Image.empty()) return Fail(Error("VeskFile is missing USE_IMAGE"));
    // /app is filled in only when COPY was given without SET_WORKDIR; otherwise Workdir stays as
    // set, or empty.
    if (!b_.file.CopyFrom.empty() && b_.file.Workdir.empty()) b_.file.Workdir = "/app";
    return std::move(b_.file);
  }

 private:
  Builder b_;
  std::array<bool, kRules.size()> seen_{};
};

}  // namespace

Result<File> ParseString(const std::string& dir, std::string_view content) {
  Parser parser(dir);
  std::size_t number = 0;
  while (!content.empty()) {
    auto text = nextLine(content);
    if (!text) return Fail(text.error());
    ++number;
    auto applied = parser.line(*text);
    // number starts at 1 and counts every line, blank and comment lines included, so it matches
    // the line shown in an editor.
    if (!applied) return Fail(Wrap(applied.error(), fmt::format("line {}", number)));
  }
  return std::move(parser).finish();
}

}  // namespace vesk::veskfile
