/*
 * Parses Go-style command-line flags. String and Bool each add an entry to the name-ordered flags_
 * map and return a reference to the value stored in it, and Parse later updates that value in
 * place. Parse copies the arguments into args_ and calls ParseOne until the flags are over or one
 * is bad; whatever stays in args_ is what Args returns. On a bad flag, Failf writes the message
 * and the Usage text to the output before the error goes back to the caller.
 */
#include "util/flags.h"

#include "util/quote.h"

namespace vesk::flags {

namespace {

// A function-local static, so the stream on descriptor 2 is built on first use and shared by every
// set that never calls SetOutput.
FdStream& StandardError() {
  static FdStream err(2);
  return err;
}

// Go lets a usage string name the flag's value in back quotes ("a `dir` to use"); otherwise the
// value is called by its type.
std::pair<std::string, std::string> UnquoteUsage(const std::string& usage) {
  // Example: "a `dir` to use" gives {"dir", "a dir to use"}. Without a closing back quote the text
  // is kept as it is and the value is called "string".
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
  // Copies the text before each match, then the replacement, and resumes after the match. It is
  // called here only with "\n".
  for (std::size_t pos; (pos = s.find(from)) != std::string_view::npos;) {
    out.append(s.substr(0, pos)).append(to);
    s.remove_prefix(pos + from.size());
  }
  out.append(s);
  return out;
}

}  // namespace

const Error& ErrHelp() {
  static const Error err("flag: help requested");
  return err;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)), output_(&StandardError()) {}

const std::string& FlagSet::String(const std::string& name, std::string default_value,
                                   std::string usage) {
  // operator[] creates the entry on first use. Defining a name twice rewrites the same Flag, so a
  // reference handed out earlier still points at the live value.
  Flag& flag = flags_[name];
  flag.usage = std::move(usage);
  flag.value = default_value;
  flag.default_value = std::move(default_value);
  return flag.value;
}

const bool& FlagSet::Bool(const std::string& name, std::string usage) {
  Flag& flag = flags_[name];
  flag.usage = std::move(usage);
  flag.is_bool = true;
  // A boolean's default is false and its default_value stays empty, so Usage never prints
  // "(default ...)" for it.
  return flag.on;
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    auto [value_name, usage] = UnquoteUsage(flag.usage);
    // A boolean flag takes no value, so none is named.
    if (flag.is_bool && value_name == "string") value_name.clear();
    if (!value_name.empty()) line += " " + value_name;
    // Go keeps a one-letter flag's text on its own line; anything longer goes below it.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Every further line of a multi-line usage text gets the same indent.
    line += ReplaceAll(usage, "\n", "\n    \t");
    if (!flag.default_value.empty()) {
      line += fmt::format(" (default {})", Quote(flag.default_value));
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
  // Each Parse starts again from the arguments it is given.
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
  // A lone "-", or any argument not starting with '-', ends the flags and is left in args_.
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    // "--" ends the flags and is consumed, so it never appears in Args.
    if (arg.size() == 2) {
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = arg.substr(dashes);
  // Rejects a third dash or a name that starts with '=', such as "---x" or "-=v". The argument is
  // then still in args_.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(Failf(fmt::format("bad flag syntax: {}", arg)));
  }
  args_.erase(args_.begin());

  bool has_value = false;
  std::string value;
  // Splits at the first '='. "-s=" gives an empty value that still counts as given.
  if (const std::size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }

  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Help is special only while the set defines no flag of that name. The usage is printed with
    // no message, and callers can recognise the result with Is(ErrHelp()).
    if (name == "help" || name == "h") {
      output_->Write(Usage());
      return Fail(ErrHelp());
    }
    return Fail(Failf(fmt::format("flag provided but not defined: -{}", name)));
  }
  if (it->second.is_bool) {
    // Go's strconv.ParseBool spellings.
    static const std::map<std::string, bool, std::less<>> kBools = {
        {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
        {"true", true}, {"True", true},   {"0", false},     {"f", false},
        {"F", false},   {"FALSE", false}, {"false", false}, {"False", false}};
    // A bare boolean flag means true and never takes the next argument, so "-v false" leaves
    // "false" in Args.
    if (!has_value) value = "true";
    const auto parsed = kBools.find(value);
    if (parsed == kBools.end()) {
      return Fail(
          Failf(fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name)));
    }
    it->second.on = parsed->second;
    return true;
  }
  // A string flag always takes a value, even one that looks like another flag.
  if (!has_value && !args_.empty()) {
    value = args_.front();
    args_.erase(args_.begin());
    has_value = true;
  }
  // Reached only when the string flag is the last argument and has no "=value".
  if (!has_value) return Fail(Failf(fmt::format("flag needs an argument: -{}", name)));
  it->second.value = std::move(value);
  return true;
}

}  // namespace vesk::flags
