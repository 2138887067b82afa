// The .dockerignore rules of a build context: one pattern a line ("#" comments, "!" exceptions,
// "**" for any number of directories), the last matching line deciding. A pattern that matches a
// directory excludes everything below it unless a later exception brings a part back.
#pragma once

#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::build {

class IgnoreRules {
 public:
  static IgnoreRules Parse(std::string_view text);

  /// Whether the context path (relative, "/"-separated) is left out.
  bool Excluded(std::string_view rel) const;
  /// Whether a left-out directory must still be walked, as an exception may name what is in it.
  bool HasExceptions() const { return exceptions_; }

 private:
  struct Rule {
    std::regex pattern;
    bool exception;
  };
  std::vector<Rule> rules_;
  bool exceptions_ = false;
};

}  // namespace vesk::build
