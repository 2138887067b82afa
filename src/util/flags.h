// Command-line flags parsed the way Go's flag package parses them, so the client's flags, its
// messages and its usage text stay what users of Go tools expect. String and boolean flags exist.
#pragma once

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

  /// Defines the boolean -name: given alone it is true, "-name=false" sets it false.
  const bool& Bool(const std::string& name, std::string usage);

  /// Parses flags up to the first argument that is not one, or up to and including "--". On a
  /// bad flag the message and the usage summary are written to the output first.
  Status Parse(const std::vector<std::string>& args);

  /// The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  /// "Usage of <name>:" followed by every flag in name order, as Go's default usage prints it.
  std::string Usage() const;

 private:
  struct Flag {
    std::string usage;
    std::string default_value;
    std::string value;
    bool is_bool = false;
    bool on = false;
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
