/*
 * Substitutes shell-style variables in compose text and reads env files. Interpolate scans for $$,
 * $NAME and ${...}. Braced resolves the braced form and interpolates operator arguments again, so
 * a default may itself hold variables. InterpolateTree applies this to every scalar of a parsed
 * document, and ParseEnvFile reads KEY=VALUE lines into a map.
 */
#include "compose/interpolate.h"

#include <cctype>

#include "util/quote.h"

namespace vesk::compose {
namespace {

bool NameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// The end of a "${...}" that starts at `open` (the index of "{"), braces nested in a default
// counted, or npos.
std::size_t ClosingBrace(std::string_view text, std::size_t open) {
  // Depth counts from the opening brace itself, so the match is the brace that brings it back to
  // 0: in "${A:-${B}}" the outer close is the last character.
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

Result<std::string> Braced(std::string_view inner, const Lookup& lookup) {
  std::size_t n = 0;
  // The name is the longest run of letters, digits and underscores. Whatever follows must be
  // empty, or an operator with an optional colon before it.
  while (n < inner.size() && NameChar(inner[n]))
    ++n;
  const std::string name(inner.substr(0, n));
  if (name.empty()) return Fail(Errorf("invalid interpolation format for ${{{}}}", inner));
  const std::optional<std::string> value = lookup(name);
  std::string_view rest = inner.substr(n);
  if (rest.empty()) return value.value_or("");
  const bool colon = rest.front() == ':';
  if (colon) rest.remove_prefix(1);
  if (rest.empty()) return Fail(Errorf("invalid interpolation format for ${{{}}}", inner));
  const char op = rest.front();
  const std::string_view arg = rest.substr(1);
  // With the colon an empty value also counts as missing: for A="", ${A:-x} gives "x" but ${A-x}
  // gives "".
  const bool missing = !value || (colon && value->empty());
  switch (op) {
    case '-':
      if (missing) return Interpolate(arg, lookup);
      return *value;
    case '?':
      if (missing) {
        auto message = Interpolate(arg, lookup);
        if (!message) return message;
        return Fail(Errorf("required variable {} is missing a value: {}", name, *message));
      }
      return *value;
    case '+':
      // + works the other way round from -: the argument is used only when the variable is
      // present.
      if (missing) return std::string();
      return Interpolate(arg, lookup);
    default:
      return Fail(Errorf("invalid interpolation format for ${{{}}}", inner));
  }
}

}  // namespace

Result<std::string> Interpolate(std::string_view text, const Lookup& lookup) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A $ as the last character is kept as is.
    if (text[i] != '$' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[i + 1];
    if (next == '$') {
      out += '$';
      ++i;
    } else if (next == '{') {
      const std::size_t close = ClosingBrace(text, i + 1);
      if (close == std::string_view::npos) {
        return Fail(Errorf("invalid interpolation format for {}", text.substr(i)));
      }
      auto value = Braced(text.substr(i + 2, close - i - 2), lookup);
      if (!value) return value;
      out += *value;
      i = close;
    } else if (NameChar(next) && std::isdigit(static_cast<unsigned char>(next)) == 0) {
      std::size_t end = i + 1;
      while (end < text.size() && NameChar(text[end]))
        ++end;
      // An unset name becomes empty text; i stops on the name's last character because the loop
      // adds one.
      out += lookup(std::string(text.substr(i + 1, end - i - 1))).value_or("");
      i = end - 1;
    } else {
      out += '$';
    }
  }
  return out;
}

Status InterpolateTree(Node& node, const Lookup& lookup, const std::string& path) {
  switch (node.kind) {
    case Node::Scalar: {
      // Scalars without a $ are left alone, and a failure is wrapped with its path, e.g.
      // services.web.ports[0].
      if (node.value.find('$') == std::string::npos) return {};
      auto value = Interpolate(node.value, lookup);
      if (!value) return Fail(Wrap(value.error(), path));
      node.value = std::move(*value);
      return {};
    }
    case Node::Sequence:
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        if (auto st = InterpolateTree(node.items[i], lookup, fmt::format("{}[{}]", path, i)); !st) {
          return st;
        }
      }
      return {};
    case Node::Mapping:
      for (auto& [key, value] : node.entries) {
        const std::string sub = path.empty() ? key : path + "." + key;
        if (auto st = InterpolateTree(value, lookup, sub); !st) return st;
      }
      return {};
    case Node::Null:
      return {};
  }
  return {};
}

Result<std::map<std::string, std::string>> ParseEnvFile(std::string_view text,
                                                        std::string_view source) {
  std::map<std::string, std::string> out;
  int number = 0;
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) {
      s.remove_prefix(1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) {
      s.remove_suffix(1);
    }
    return s;
  };
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++number;
    line = trim(line);
    // Blank lines and # lines are skipped, and a leading "export " is dropped before the key is
    // read.
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = trim(line.substr(7));
    const std::size_t eq = line.find('=');
    const std::string key(trim(line.substr(0, eq)));
    if (key.empty() || key.find_first_of(" \t") != std::string::npos) {
      return Fail(Errorf("{}: line {}: invalid variable name {}", source, number, Quote(key)));
    }
    if (eq == std::string_view::npos) continue;  // a bare name sets nothing
    std::string_view raw = trim(line.substr(eq + 1));
    std::string value;
    // A quoted value runs to the matching quote. Only double quotes read escapes, where \n and \t
    // become control characters and any other escaped character stays itself. Text after the
    // closing quote is ignored.
    if (!raw.empty() && (raw.front() == '\'' || raw.front() == '"')) {
      const char q = raw.front();
      std::size_t i = 1;
      for (; i < raw.size() && raw[i] != q; ++i) {
        if (q == '"' && raw[i] == '\\' && i + 1 < raw.size()) {
          const char e = raw[++i];
          value += e == 'n' ? '\n' : e == 't' ? '\t' : e;
          continue;
        }
        value += raw[i];
      }
      if (i == raw.size()) {
        return Fail(Errorf("{}: line {}: unterminated quoted value of {}", source, number, key));
      }
    } else {
      // An unquoted value ends at " #", so "a=b # note" sets b while "a=b#c" keeps b#c.
      const std::size_t comment = raw.find(" #");
      value = std::string(trim(raw.substr(0, comment)));
    }
    // A later line for the same key replaces the earlier value.
    out[key] = std::move(value);
  }
  return out;
}

}  // namespace vesk::compose
