#include "util/flags.h"

#include <cstdint>
#include <optional>

#include "util/quote.h"

namespace vesk::flags {

namespace {

FdStream& StandardError() {
  static FdStream err(2);
  return err;
}

// Go lets a usage string name the flag's value in back quotes ("a `dir` to use"); otherwise the
// value is called by its type.
std::pair<std::string, std::string> UnquoteUsage(const std::string& usage) {
  const std::size_t open = usage.find('`');
  if (open != std::string::npos) {
    const std::size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  return {"string", usage};
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t pos; (pos = s.find(from)) != std::string_view::npos;) {
    out.append(s.substr(0, pos)).append(to);
    s.remove_prefix(pos + from.size());
  }
  out.append(s);
  return out;
}

// The spellings Go's strconv.ParseBool accepts.
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// strconv.ParseInt with base 0: an optional sign, then decimal or a 0x, 0o, 0b or 0 prefix.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 8;
    s.remove_prefix(p == 'x' || p == 'o' || p == 'b' ? 2 : 1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulated as a magnitude: -2^63 is valid although 2^63 is not.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t v = 0;
  for (const char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    const auto b = static_cast<std::uint64_t>(base);
    if (v > (kLimit - static_cast<std::uint64_t>(d)) / b) return std::nullopt;
    v = v * b + static_cast<std::uint64_t>(d);
  }
  if (!negative && v == kLimit) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

}  // namespace

const Error& ErrHelp() {
  static const Error err("flag: help requested");
  return err;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)), output_(&StandardError()) {}

const bool& FlagSet::Bool(const std::string& name, bool default_value, std::string usage) {
  Flag& flag = flags_[name];
  flag.kind = Kind::kBool;
  flag.usage = std::move(usage);
  flag.bool_value = default_value;
  flag.default_value = default_value ? "true" : "";
  return flag.bool_value;
}

const std::int64_t& FlagSet::Int(const std::string& name, std::int64_t default_value,
                                 std::string usage) {
  Flag& flag = flags_[name];
  flag.kind = Kind::kInt;
  flag.usage = std::move(usage);
  flag.int_value = default_value;
  flag.default_value = default_value != 0 ? std::to_string(default_value) : "";
  return flag.int_value;
}

const std::string& FlagSet::String(const std::string& name, std::string default_value,
                                   std::string usage) {
  Flag& flag = flags_[name];
  flag.usage = std::move(usage);
  flag.value = default_value;
  flag.default_value = std::move(default_value);
  return flag.value;
}

std::string FlagSet::Usage() const {
  return (name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_)) + Defaults();
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    auto [value_name, usage] = UnquoteUsage(flag.usage);
    // A boolean is named by nothing unless its usage names it; an integer is an "int".
    if (flag.kind == Kind::kBool && value_name == "string") value_name.clear();
    if (flag.kind == Kind::kInt && value_name == "string") value_name = "int";
    if (!value_name.empty()) line += " " + value_name;
    // Go keeps a one-letter flag's text on its own line; anything longer goes below it.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += ReplaceAll(usage, "\n", "\n    \t");
    if (!flag.default_value.empty()) {
      line += fmt::format(" (default {})", flag.kind == Kind::kString ? Quote(flag.default_value)
                                                                      : flag.default_value);
    }
    out += line + "\n";
  }
  return out;
}

Error FlagSet::Failf(std::string message) {
  output_->Write(message + "\n");
  output_->Write(Usage());
  return Error(std::move(message));
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  for (;;) {
    Result<bool> more = ParseOne();
    if (!more) return Fail(more.error());
    if (!*more) return {};
  }
}

Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  const std::string arg = args_.front();
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(Failf(fmt::format("bad flag syntax: {}", arg)));
  }
  args_.erase(args_.begin());

  bool has_value = false;
  std::string value;
  if (const std::size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }

  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      output_->Write(Usage());
      return Fail(ErrHelp());
    }
    return Fail(Failf(fmt::format("flag provided but not defined: -{}", name)));
  }
  Flag& flag = it->second;
  if (flag.kind == Kind::kBool) {
    if (!has_value) {
      flag.bool_value = true;
      return true;
    }
    const std::optional<bool> parsed = ParseBool(value);
    if (!parsed) {
      return Fail(
          Failf(fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name)));
    }
    flag.bool_value = *parsed;
    return true;
  }
  // Other flags always take a value, even one that looks like another flag.
  if (!has_value && !args_.empty()) {
    value = args_.front();
    args_.erase(args_.begin());
    has_value = true;
  }
  if (!has_value) return Fail(Failf(fmt::format("flag needs an argument: -{}", name)));
  if (flag.kind == Kind::kInt) {
    const std::optional<std::int64_t> parsed = ParseInt(value);
    if (!parsed) {
      return Fail(
          Failf(fmt::format("invalid value {} for flag -{}: parse error", Quote(value), name)));
    }
    flag.int_value = *parsed;
    return true;
  }
  flag.value = std::move(value);
  return true;
}

}  // namespace vesk::flags
