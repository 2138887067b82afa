// Command-line flags parsed the way Go's flag package parses them, so the client's flags, its
// messages and its usage text stay what users of Go tools expect. String, boolean and integer
// flags exist.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/stream.h"

namespace vesk::flags {

/// The error a set returns for -h, -help or --help when it defines no such flag.
const Error& ErrHelp();

class FlagSet {
 public:
  /// Diagnostics and usage go to standard error unless SetOutput says otherwise.
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  void SetOutput(Stream& output) { output_ = &output; }

  /// Defines -name; the returned value stays valid as long as the set and is updated by Parse.
  const std::string& String(const std::string& name, std::string default_value, std::string usage);

  /// Defines a boolean -name: "-name" alone sets it, "-name=false" clears it; it never takes the
  /// next argument as its value.
  const bool& Bool(const std::string& name, bool default_value, std::string usage);

  /// Defines an integer -name (decimal, or with Go's 0x / 0o / 0b prefixes).
  const std::int64_t& Int(const std::string& name, std::int64_t default_value, std::string usage);

  /// Parses flags up to the first argument that is not one, or up to and including "--". On a
  /// bad flag the message and the usage summary are written to the output first.
  Status Parse(const std::vector<std::string>& args);

  /// The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  /// "Usage of <name>:" followed by every flag in name order, as Go's default usage prints it.
  std::string Usage() const;
  /// The flag lines of the usage alone (Go's PrintDefaults).
  std::string Defaults() const;

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    Kind kind = Kind::kString;
    std::string usage;
    std::string default_value;  // as the usage shows it; empty or zero is not shown
    std::string value;
    bool bool_value = false;
    std::int64_t int_value = 0;
  };

  /// Consumes one flag from the front of args_; false when the flags are over.
  Result<bool> ParseOne();
  Error Failf(std::string message);

  std::string name_;
  Stream* output_;
  std::map<std::string, Flag> flags_;  // ordered, since the usage lists flags by name
  std::vector<std::string> args_;
};

}  // namespace vesk::flags
