/*
 * Splits a challenge header into a lower-cased scheme and a map of lower-cased keys to values.
 * Quoted values lose their surrounding quotes and backslash escapes, while bare tokens end at the
 * next comma with trailing blanks dropped.
 */
#include "api/challenge.h"

#include <cctype>

namespace vesk::api {

Challenge ParseChallenge(std::string_view h) {
  Challenge c;
  // The scheme is everything before the first space; with no space the whole header is the scheme
  // and params stays empty.
  const auto sp = h.find(' ');
  c.scheme = std::string(h.substr(0, sp));
  for (auto& ch : c.scheme)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (sp == std::string_view::npos) return c;
  std::string_view rest = h.substr(sp + 1);
  while (!rest.empty()) {
    // Skips separators between pairs, so `a=1, b=2` and `a=1,,b=2` parse alike.
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == ','))
      rest.remove_prefix(1);
    const auto eq = rest.find('=');
    // A fragment without '=' ends parsing, and the pairs read so far are kept.
    if (eq == std::string_view::npos) break;
    std::string key(rest.substr(0, eq));
    for (auto& ch : key)
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    rest.remove_prefix(eq + 1);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      rest.remove_prefix(1);
      while (!rest.empty() && rest.front() != '"') {
        // A backslash makes the next character literal, so `"a\"b"` yields a"b; a backslash that
        // is the last character is kept.
        if (rest.front() == '\\' && rest.size() > 1) rest.remove_prefix(1);
        value += rest.front();
        rest.remove_prefix(1);
      }
      // Drops the closing quote; an unclosed quote makes the rest of the header the value.
      if (!rest.empty()) rest.remove_prefix(1);
    } else {
      const auto comma = rest.find(',');
      value = std::string(rest.substr(0, comma));
      // White space before the comma separates the list; it is not part of the token.
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.pop_back();
      // Stops at the comma itself and leaves it to the separator skip at the loop's top.
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma);
    }
    // A repeated key keeps its last value.
    c.params[key] = value;
  }
  return c;
}

}  // namespace vesk::api
