/*
 * Turns Dockerfile text into a list of instructions and checks them. The text is split into
 * numbered lines, leading directives are read (only escape changes parsing), blank and comment
 * lines are skipped, and lines ending in the escape character are joined. Each instruction gets an
 * upper-case name, which must appear in the Known table; its leading flags are checked against
 * that table and taken off, a JSON list is kept as its exec form, and its argument count is
 * checked. At the end the file must open with ARGs only and contain at least one FROM. Flag lets
 * the executor read a flag's value.
 */
#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <set>

#include "build/dockerfile.h"
#include "util/jsondecode.h"
#include "util/quote.h"

namespace vesk::build {
namespace {

// A source line without its newline, and its 1-based number, which errors and Instruction::line
// report.
struct Line {
  std::string text;
  int number;
};

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  int number = 1;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back({std::string(line), number++});
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The directives above everything else; returns how many lines they took.
Result<std::size_t> ReadDirectives(const std::vector<Line>& lines, char& escape) {
  // Directives must be the first lines; the first line that is not of the form "# key = value"
  // ends them, so a directive after any instruction or comment is an ordinary comment.
  static const std::regex directive(R"(^#\s*([A-Za-z][A-Za-z0-9_-]*)\s*=\s*(.*?)\s*$)");
  std::set<std::string> seen;
  std::size_t i = 0;
  for (; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i].text, m, directive)) break;
    std::string key = m[1].str();
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // An unknown key ends the directives, so a directive-looking line after it is only a comment.
    if (key != "escape" && key != "syntax" && key != "check") break;  // a plain comment
    if (!seen.insert(key).second) {
      return Fail(Errorf("line {}: the directive {} is given twice", lines[i].number, key));
    }
    if (key == "escape") {
      const std::string value = m[2].str();
      if (value != "\\" && value != "`") {
        return Fail(Errorf("line {}: invalid escape character {} (\\ or ` only)", lines[i].number,
                           Quote(value)));
      }
      escape = value[0];
    }
  }
  return i;
}

bool IsComment(std::string_view line) {
  line = TrimSpace(line);
  return line.starts_with('#');
}

// Whether the trimmed line ends in the escape character, which joins it to the next one.
bool Continues(std::string& text, char escape) {
  std::string_view t = text;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t'))
    t.remove_suffix(1);
  if (!t.ends_with(escape)) return false;
  t.remove_suffix(1);
  text = std::string(t);
  return true;
}

// What one instruction accepts: a flag in refuse is rejected with "not supported", while a flag in
// neither set is rejected as unknown.
struct Rules {
  std::set<std::string> flags;   // those it accepts
  std::set<std::string> refuse;  // those the common tools know and this builder does not do
  bool exec_form = false;        // may be a JSON list
};

const std::map<std::string, Rules, std::less<>>& Known() {
  static const std::map<std::string, Rules, std::less<>> known = {
      {"FROM", {{"platform"}, {}, false}},
      {"ARG", {}},
      {"ENV", {}},
      {"LABEL", {}},
      {"MAINTAINER", {}},
      {"WORKDIR", {}},
      {"USER", {}},
      {"RUN", {{}, {"mount", "network", "security"}, true}},
      {"COPY", {{"from", "chown", "chmod", "link"}, {"parents", "exclude"}, true}},
      {"ADD", {{"chown", "chmod", "link", "checksum"}, {"keep-git-dir", "exclude"}, true}},
      {"EXPOSE", {}},
      {"VOLUME", {{}, {}, true}},
      {"CMD", {{}, {}, true}},
      {"ENTRYPOINT", {{}, {}, true}},
      {"SHELL", {{}, {}, true}},
      {"HEALTHCHECK",
       {{"interval", "timeout", "start-period", "start-interval", "retries"}, {}, false}},
      {"STOPSIGNAL", {}},
  };
  return known;
}

// Only a well-formed JSON array of strings counts; "[1]" or "[a" gives nullopt, and the
// instruction stays in shell form.
std::optional<std::vector<std::string>> JsonList(std::string_view args) {
  if (!args.starts_with('[')) return std::nullopt;
  auto value = json::Parse(args);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Matches a "<<" word such as "<<EOF" or "<<-'X'" at the start or after whitespace.
bool HasHeredoc(std::string_view args) {
  static const std::regex heredoc(R"((^|\s)<<-?["']?[A-Za-z0-9_]+)");
  const std::string text(args);
  return std::regex_search(text, heredoc);
}

// Words here are split on whitespace only, with no quoting or expansion, so the counts are of raw
// words.
Status CheckArgs(const Instruction& ins) {
  const auto words = [&] {
    std::vector<std::string> out;
    std::string_view rest = ins.args;
    while (!(rest = TrimSpace(rest)).empty()) {
      const auto end = std::find_if(rest.begin(), rest.end(),
                                    [](unsigned char c) { return std::isspace(c) != 0; });
      out.emplace_back(rest.begin(), end);
      rest.remove_prefix(static_cast<std::size_t>(end - rest.begin()));
    }
    return out;
  }();
  const auto need = [&](bool ok, std::string_view what) -> Status {
    if (ok) return {};
    return Fail(Errorf("{} {}", ins.name, what));
  };
  if (ins.name == "FROM") {
    // FROM takes "image" or "image AS name", with AS matched in any case; the executor reads the
    // name from the third word.
    const bool ok = words.size() == 1 || (words.size() == 3 && Upper(words[1]) == "AS");
    return need(ok, "takes an image and an optional \"AS name\"");
  }
  if (ins.name == "COPY" || ins.name == "ADD") {
    const std::size_t n = ins.exec ? ins.exec->size() : words.size();
    return need(n >= 2, "needs at least one source and a destination");
  }
  if (ins.name == "SHELL") {
    return need(ins.exec && !ins.exec->empty(), "needs a JSON list such as [\"/bin/sh\", \"-c\"]");
  }
  if (ins.name == "HEALTHCHECK") {
    if (words.empty()) return need(false, "needs NONE or CMD and a command");
    const std::string kind = Upper(words[0]);
    if (kind == "NONE") return need(words.size() == 1, "NONE takes no arguments");
    return need(kind == "CMD" && words.size() > 1, "needs NONE or CMD and a command");
  }
  if (ins.name == "CMD" || ins.name == "ENTRYPOINT" || ins.name == "RUN") {
    return need(ins.exec || !words.empty(), "needs a command");
  }
  if (ins.name == "STOPSIGNAL" || ins.name == "USER" || ins.name == "WORKDIR") {
    // WORKDIR may have several words, as a path may hold spaces; USER and STOPSIGNAL need exactly
    // one.
    return need(words.size() == 1 || (ins.name == "WORKDIR" && !words.empty()),
                "takes exactly one argument");
  }
  if (ins.name == "MAINTAINER") return {};
  return need(!words.empty() || (ins.exec && !ins.exec->empty()), "needs an argument");
}

// The leading --flags of an instruction, taken off its arguments.
Status TakeFlags(Instruction& ins, const Rules& rules) {
  std::string_view rest = TrimSpace(ins.args);
  while (rest.starts_with("--")) {
    const auto end = std::find_if(rest.begin(), rest.end(),
                                  [](unsigned char c) { return std::isspace(c) != 0; });
    const std::string word(rest.begin() + 2, end);
    rest = TrimSpace(rest.substr(static_cast<std::size_t>(end - rest.begin())));
    const std::string name = word.substr(0, word.find('='));
    if (rules.refuse.contains(name)) {
      return Fail(Errorf("{} --{} is not supported", ins.name, name));
    }
    if (!rules.flags.contains(name)) return Fail(Errorf("unknown flag {} --{}", ins.name, name));
    ins.flags.push_back(word);
  }
  ins.args = std::string(rest);
  return {};
}

// Checks run in order: ONBUILD, the known-name lookup, flags, heredocs, then argument counts, so
// the first failure in that order is reported.
Result<Instruction> ReadInstruction(std::string_view text, int line) {
  text = TrimSpace(text);
  const auto end =
      std::find_if(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
  Instruction ins;
  ins.line = line;
  ins.name = Upper(std::string_view(text.begin(), end));
  ins.args = std::string(TrimSpace(text.substr(static_cast<std::size_t>(end - text.begin()))));
  if (ins.name == "ONBUILD") return Fail(Error("ONBUILD is not supported"));
  const auto rules = Known().find(ins.name);
  if (rules == Known().end()) {
    return Fail(Errorf("unknown instruction {}", Quote(std::string_view(text.begin(), end))));
  }
  if (auto ok = TakeFlags(ins, rules->second); !ok) return Fail(ok.error());
  // The heredoc check runs after flags are taken off, so it sees only the command and sources.
  if ((ins.name == "RUN" || ins.name == "COPY" || ins.name == "ADD") && HasHeredoc(ins.args)) {
    return Fail(Errorf("{} with a heredoc is not supported", ins.name));
  }
  if (rules->second.exec_form) ins.exec = JsonList(ins.args);
  if (auto ok = CheckArgs(ins); !ok) return Fail(ok.error());
  return ins;
}

}  // namespace

// The first flag with the name wins; a flag written without "=", such as "--link", gives an empty
// string rather than nullopt.
std::optional<std::string> Flag(const Instruction& ins, std::string_view name) {
  for (const auto& f : ins.flags) {
    const std::size_t eq = f.find('=');
    if (f.substr(0, eq) != name) continue;
    return eq == std::string::npos ? std::string() : f.substr(eq + 1);
  }
  return std::nullopt;
}

Result<Dockerfile> ParseDockerfile(std::string_view text) {
  Dockerfile file;
  const std::vector<Line> lines = SplitLines(text);
  auto first = ReadDirectives(lines, file.escape);
  if (!first) return Fail(first.error());
  for (std::size_t i = *first; i < lines.size(); ++i) {
    if (TrimSpace(lines[i].text).empty() || IsComment(lines[i].text)) continue;
    // An instruction is numbered by its first line, even when continuation lines join it.
    const int start = lines[i].number;
    std::string joined = lines[i].text;
    bool more = Continues(joined, file.escape);
    // A continuation on the last line ends the instruction there.
    while (more && i + 1 < lines.size()) {
      ++i;
      // Comment and empty lines inside a continued instruction are no part of it.
      if (IsComment(lines[i].text) || TrimSpace(lines[i].text).empty()) continue;
      std::string next = lines[i].text;
      more = Continues(next, file.escape);
      joined += next;
    }
    auto ins = ReadInstruction(joined, start);
    if (!ins) return Fail(Wrap(ins.error(), fmt::format("line {}", start)));
    file.instructions.push_back(std::move(*ins));
  }
  if (file.instructions.empty()) return Fail(Error("the Dockerfile has no instructions"));
  // Every instruction before the first FROM must be an ARG; the executor evaluates those as global
  // arguments.
  for (const auto& ins : file.instructions) {
    if (ins.name == "FROM") break;
    if (ins.name != "ARG") {
      return Fail(Errorf("line {}: {} before the first FROM (only ARG may come before it)",
                         ins.line, ins.name));
    }
  }
  if (std::none_of(file.instructions.begin(), file.instructions.end(),
                   [](const Instruction& i) { return i.name == "FROM"; })) {
    return Fail(Error("the Dockerfile has no FROM"));
  }
  return file;
}

}  // namespace vesk::build
