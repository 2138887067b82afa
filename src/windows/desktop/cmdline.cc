/*
 * Quotes arguments for the Windows command-line convention and joins them behind the program, each
 * argument quoted only as far as it needs.
 */
#include "desktop/cmdline.h"

namespace vesk::desktop {

std::string QuoteArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool needsBackslash = false;
  bool hasSpace = false;
  for (const char c : arg) {
    if (c == '"' || c == '\\') needsBackslash = true;
    if (c == ' ' || c == '\t') hasSpace = true;
  }
  if (!needsBackslash && !hasSpace) return std::string(arg);
  if (!needsBackslash) {
    std::string quoted(1, '"');
    quoted.append(arg).push_back('"');
    return quoted;
  }
  // Backslashes are literal except in front of a quote: double those, then escape the quote.
  std::string out;
  if (hasSpace) out += '"';
  std::size_t slashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      // n backslashes before a quote become 2n + 1 and then the quote: a\"b, with one backslash,
      // is written a\\\"b.
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  if (hasSpace) {
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string CommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = QuoteArg(program);
  for (const auto& a : args) {
    line += ' ';
    line += QuoteArg(a);
  }
  return line;
}

}  // namespace vesk::desktop
