/*
 * Compiles the lines of an ignore file into regular expressions and answers, for one context path,
 * whether it is left out. Parse trims each line, skips blank and "#" lines, takes off a leading
 * "!" as an exception, cleans the path and compiles it through ToRegex. Excluded runs every rule
 * in order against the path and each directory above it, and the last rule that matches decides.
 */
#include "build/ignore.h"

#include "util/path.h"

namespace vesk::build {
namespace {

// A pattern as an anchored regular expression over "/"-separated paths.
std::string ToRegex(std::string_view p) {
  std::string re;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '*') {
      if (i + 1 < p.size() && p[i + 1] == '*') {
        ++i;
        if (i + 1 < p.size() && p[i + 1] == '/') {
          ++i;
          re += "(.*/)?";
        } else {
          re += ".*";
        }
      } else {
        re += "[^/]*";
      }
    } else if (c == '?') {
      re += "[^/]";
    } else if (c == '[') {
      // A "[" with no "]" after it is kept as a literal bracket, and the characters after it are
      // read as usual.
      const std::size_t end = p.find(']', i + 1);
      if (end == std::string_view::npos) {
        re += "\\[";
        continue;
      }
      std::string cls(p.substr(i + 1, end - i - 1));
      // "[!abc]" becomes "[^abc]"; any other class is copied unchanged, so a class the regex
      // engine rejects makes Parse drop the rule.
      if (!cls.empty() && cls[0] == '!') cls[0] = '^';
      re += "[" + cls + "]";
      i = end;
    } else if (c == '\\' && i + 1 < p.size()) {
      re += '\\';
      re += p[++i];
    } else if (std::string_view(".+(){}^$|").find(c) != std::string_view::npos) {
      re += '\\';
      re += c;
    } else {
      re += c;
    }
  }
  return re;
}

}  // namespace

IgnoreRules IgnoreRules::Parse(std::string_view text) {
  IgnoreRules rules;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string line(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Trailing CR, spaces and tabs are cut, so CRLF files and padded lines give the same pattern.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.pop_back();
    }
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    bool exception = false;
    if (line[0] == '!') {
      exception = true;
      line = line.substr(1);
    }
    // Cleaning under a leading "/" and then dropping it makes "./a/../b" become "b" and "/x/"
    // become "x", so patterns are always relative to the context.
    std::string clean = path::Clean("/" + line).substr(1);
    if (clean.empty()) continue;  // "/" or "." would name the whole context
    try {
      rules.rules_.push_back({std::regex(ToRegex(clean)), exception});
    } catch (const std::regex_error&) {
      continue;  // a pattern that can match nothing leaves nothing out
    }
    // Set once any exception is kept; HasExceptions tells walkers to descend into excluded
    // directories.
    rules.exceptions_ = rules.exceptions_ || exception;
  }
  return rules;
}

bool IgnoreRules::Excluded(std::string_view rel) const {
  bool excluded = false;
  for (const Rule& r : rules_) {
    // A rule matches the path or one of the directories above it.
    bool match = false;
    // Tries the whole path, then each parent: for "a/b/c" it tries "a/b/c", "a/b" and "a",
    // stopping at the first match or when no slash is left.
    for (std::size_t end = rel.size(); !match;) {
      match =
          std::regex_match(rel.begin(), rel.begin() + static_cast<std::ptrdiff_t>(end), r.pattern);
      const std::size_t slash = rel.rfind('/', end == 0 ? 0 : end - 1);
      if (slash == std::string_view::npos || end == 0) break;
      end = slash;
    }
    // A later matching rule overrides an earlier one, so "*.md" followed by "!README.md" keeps
    // README.md.
    if (match) excluded = !r.exception;
  }
  return excluded;
}

}  // namespace vesk::build
