/*
 * Expands and splits the words of Dockerfile instruction text in a shell-like way. Scanner walks
 * the text once, honouring the escape character, single quotes (literal), double quotes (with $
 * expansion and a few escapes), and $NAME or ${NAME...} expansion through the Lookup. ExpandWord
 * runs it without splitting and keeps one word; ExpandWords splits on whitespace. SplitWords only
 * cuts raw text at unquoted whitespace, keeping quotes and escapes. KeyValues builds on it to
 * parse NAME=value lists or the legacy NAME value form, then expands each part.
 */
#include "build/words.h"

#include <cctype>

namespace vesk::build {
namespace {

bool NameStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool NameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}
bool Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Collects the words of one text; unquoted expansions split where their values have spaces.
class Scanner {
 public:
  Scanner(std::string_view text, const Lookup& vars, char escape, bool split)
      : text_(text), vars_(vars), escape_(escape), split_(split) {}

  Result<std::vector<std::string>> Run() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      // Whitespace ends a word only when splitting; otherwise it falls to the last branch and is
      // kept as text.
      if (split_ && Space(c)) {
        EndWord();
        ++pos_;
      } else if (c == escape_) {
        ++pos_;
        if (pos_ < text_.size()) {
          Add(text_[pos_++]);
        } else {
          Add(c);
        }
      } else if (c == '\'') {
        const std::size_t end = text_.find('\'', pos_ + 1);
        if (end == std::string_view::npos) return Fail(Error("unterminated single quote"));
        AddQuoted(text_.substr(pos_ + 1, end - pos_ - 1));
        pos_ = end + 1;
      } else if (c == '"') {
        if (auto ok = DoubleQuoted(); !ok) return Fail(ok.error());
      } else if (c == '$') {
        auto value = Dollar();
        if (!value) return Fail(value.error());
        // Unquoted expansions may split: with splitting on, a value of "a b" gives two words.
        AddExpanded(*value, true);
      } else {
        Add(c);
        ++pos_;
      }
    }
    EndWord();
    return std::move(words_);
  }

 private:
  void Add(char c) {
    cur_ += c;
    have_ = true;
  }
  void AddQuoted(std::string_view s) {
    cur_ += s;
    have_ = true;
  }
  // Whitespace in the value ends the current word, and runs of it give no empty words. For
  // example, x$V with V=" a b" gives x, a and b.
  void AddExpanded(std::string_view value, bool may_split) {
    if (!split_ || !may_split) {
      AddQuoted(value);
      return;
    }
    for (char c : value) {
      if (Space(c)) {
        EndWord();
      } else {
        Add(c);
      }
    }
  }
  // have_ rather than cur_.empty() decides, so a quoted empty word survives as an empty string.
  void EndWord() {
    if (have_) words_.push_back(std::move(cur_));
    cur_.clear();
    have_ = false;
  }

  Status DoubleQuoted() {
    ++pos_;
    // have_ is set on entry so "" makes a word even with nothing inside.
    have_ = true;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      // Inside double quotes the escape only takes effect before ", $ or itself; before any other
      // character it stays in the text with that character.
      if (c == escape_ && pos_ + 1 < text_.size()) {
        const char next = text_[pos_ + 1];
        if (next == '"' || next == '$' || next == escape_) {
          cur_ += next;
          pos_ += 2;
          continue;
        }
      }
      if (c == '$') {
        auto value = Dollar();
        if (!value) return Fail(value.error());
        // Expansions inside double quotes are appended whole and never split.
        cur_ += *value;
        continue;
      }
      cur_ += c;
      ++pos_;
    }
    return Fail(Error("unterminated double quote"));
  }

  // At a "$": the value it stands for; a "$" that starts no variable stays itself.
  Result<std::string> Dollar() {
    ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '{') return Braced();
    std::size_t end = pos_;
    if (end < text_.size() && NameStart(text_[end])) {
      while (end < text_.size() && NameChar(text_[end]))
        ++end;
    }
    // A $ followed by no name start, such as $1 or a trailing $, stays a literal $, and scanning
    // goes on at the next character.
    if (end == pos_) return std::string("$");
    const std::string name(text_.substr(pos_, end - pos_));
    pos_ = end;
    // An unset variable expands to the empty string.
    return vars_(name).value_or("");
  }

  Result<std::string> Braced() {
    ++pos_;
    std::size_t end = pos_;
    while (end < text_.size() && NameChar(text_[end]))
      ++end;
    const std::string name(text_.substr(pos_, end - pos_));
    // ${} or ${1x} is an error, unlike a bare $.
    if (name.empty() || !NameStart(name[0])) {
      return Fail(Errorf("bad substitution in {}", std::string(text_)));
    }
    pos_ = end;
    if (pos_ >= text_.size()) return Fail(Errorf("missing }} in {}", std::string(text_)));
    if (text_[pos_] == '}') {
      ++pos_;
      return vars_(name).value_or("");
    }
    // The colon form also treats an empty value as unset: with X empty, ${X:-d} gives d while
    // ${X-d} gives the empty value.
    bool colon = false;
    if (text_[pos_] == ':') {
      colon = true;
      ++pos_;
    }
    if (pos_ >= text_.size()) return Fail(Errorf("missing }} in {}", std::string(text_)));
    const char op = text_[pos_++];
    if (op != '-' && op != '+' && op != '?') {
      return Fail(Errorf("unsupported modifier {} in {}", op, std::string(text_)));
    }
    // The word runs to the matching brace; it is expanded only when it is used.
    std::size_t depth = 1;
    std::size_t i = pos_;
    for (; i < text_.size(); ++i) {
      // An escaped character is skipped, so an escaped brace does not change the depth.
      if (text_[i] == escape_) {
        ++i;
      } else if (text_[i] == '{') {
        ++depth;
      } else if (text_[i] == '}' && --depth == 0) {
        break;
      }
    }
    if (i >= text_.size()) return Fail(Errorf("missing }} in {}", std::string(text_)));
    const std::string_view word = text_.substr(pos_, i - pos_);
    pos_ = i + 1;
    const std::optional<std::string> value = vars_(name);
    const bool set = value && (!colon || !value->empty());
    const auto expand = [&]() { return ExpandWord(word, vars_, escape_); };
    switch (op) {
      case '-':
        return set ? *value : expand();
      case '+':
        // ${X+w} gives the expanded w only when X counts as set, else the empty string.
        return set ? expand() : Result<std::string>(std::string());
      default: {
        if (set) return *value;
        auto message = expand();
        if (!message) return message;
        // ${X?msg} fails with the expanded msg, or with "is not set" when msg expands to nothing.
        return Fail(Errorf("{}: {}", name, message->empty() ? "is not set" : *message));
      }
    }
  }

  std::string_view text_;
  const Lookup& vars_;
  char escape_;
  bool split_;
  std::size_t pos_ = 0;
  std::string cur_;
  bool have_ = false;
  std::vector<std::string> words_;
};

}  // namespace

Result<std::string> ExpandWord(std::string_view text, const Lookup& vars, char escape) {
  auto words = Scanner(text, vars, escape, false).Run();
  if (!words) return Fail(words.error());
  // Without splitting the scanner yields at most one word; text that yields none, such as an unset
  // $X, gives the empty string.
  return words->empty() ? std::string() : std::move(words->front());
}

Result<std::vector<std::string>> ExpandWords(std::string_view text, const Lookup& vars,
                                             char escape) {
  return Scanner(text, vars, escape, true).Run();
}

std::vector<std::string> SplitWords(std::string_view text, char escape) {
  std::vector<std::string> words;
  std::string cur;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escape is kept together with its character, except inside single quotes, where it is
    // plain text.
    if (c == escape && i + 1 < text.size() && quote != '\'') {
      cur += c;
      cur += text[++i];
      continue;
    }
    // Quotes stay in the word; the later expansion removes them.
    if (quote != 0) {
      if (c == quote) quote = 0;
      cur += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      cur += c;
    } else if (Space(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

Result<std::vector<std::pair<std::string, std::string>>> KeyValues(std::string_view text,
                                                                   const Lookup& vars, char escape,
                                                                   bool legacy) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::vector<std::string> words = SplitWords(text, escape);
  if (words.empty()) return out;
  // The legacy form applies when the first word has no '=': "A hello world" gives A with the value
  // "hello world".
  if (legacy && words[0].find('=') == std::string::npos) {
    // The old form: one name, and the rest of the line is its value.
    std::string_view rest = text;
    while (!rest.empty() && Space(rest.front()))
      rest.remove_prefix(1);
    // Leading spaces are stripped first, and words[0] is exactly the text as written, so removing
    // its length leaves the rest of the line.
    rest.remove_prefix(words[0].size());
    while (!rest.empty() && Space(rest.front()))
      rest.remove_prefix(1);
    while (!rest.empty() && Space(rest.back()))
      rest.remove_suffix(1);
    auto key = ExpandWord(words[0], vars, escape);
    if (!key) return Fail(key.error());
    // The value is expanded without splitting, so spaces inside it survive.
    auto value = ExpandWord(rest, vars, escape);
    if (!value) return Fail(value.error());
    out.emplace_back(std::move(*key), std::move(*value));
    return out;
  }
  for (const auto& word : words) {
    const std::size_t eq = word.find('=');
    // Every word in the list form needs a non-empty key; it is split at its first '=' before
    // expansion.
    if (eq == std::string::npos || eq == 0) {
      return Fail(Errorf("{} is not of the form KEY=VALUE", word));
    }
    auto key = ExpandWord(std::string_view(word).substr(0, eq), vars, escape);
    if (!key) return Fail(key.error());
    auto value = ExpandWord(std::string_view(word).substr(eq + 1), vars, escape);
    if (!value) return Fail(value.error());
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace vesk::build
