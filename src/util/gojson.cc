/*
 * Writes JSON text into out_ one call at a time. Every key and value goes through BeforeValue,
 * which adds the comma and, when indenting, a line break with two spaces per open container.
 * counts_ keeps one element count per open container: Open pushes it and Close pops it. after_key_
 * makes the value written right after a Key skip the separator. AppendString does Go's string
 * escaping for keys and values alike.
 */
#include "util/gojson.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace vesk::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    // ASCII bytes are handled one at a time; anything else is decoded as UTF-8 below.
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const auto [r, width] = utf8::DecodeRune(s);
    if (width == 1 && r == utf8::kRuneError) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out.append(s.substr(0, width));
    }
    s.remove_prefix(width);
  }
  out += '"';
}

void Writer::NewlineIndent() {
  out_ += '\n';
  out_.append(2 * counts_.size(), ' ');
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At the top level nothing comes before a value: no comma and no indent.
  if (counts_.empty()) return;
  // The post-increment tests the count before this element, so every element except the first is
  // preceded by a comma.
  if (counts_.back()++ > 0) out_ += ',';
  if (indent_) NewlineIndent();
}

void Writer::Open(char bracket) {
  BeforeValue();
  out_ += bracket;
  counts_.push_back(0);
}

void Writer::Close(char bracket) {
  const int n = counts_.back();
  counts_.pop_back();
  // An empty container closes on its own line: {} or [].
  if (n > 0 && indent_) NewlineIndent();
  out_ += bracket;
}

Writer& Writer::BeginObject() {
  Open('{');
  return *this;
}
Writer& Writer::EndObject() {
  Close('}');
  return *this;
}
Writer& Writer::BeginArray() {
  Open('[');
  return *this;
}
Writer& Writer::EndArray() {
  Close(']');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  // Go's indented form puts a space after the colon; the compact form puts none.
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  BeforeValue();
  AppendString(out_, value);
  return *this;
}

Writer& Writer::Int(std::int64_t value) {
  BeforeValue();
  out_ += fmt::format("{}", value);
  return *this;
}

Writer& Writer::Uint(std::uint64_t value) {
  BeforeValue();
  out_ += fmt::format("{}", value);
  return *this;
}

Writer& Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Strings(const std::vector<std::string>& values) {
  BeginArray();
  for (const auto& v : values)
    String(v);
  return EndArray();
}

Writer& Writer::StringMap(const std::map<std::string, std::string>& values) {
  BeginObject();
  for (const auto& [k, v] : values)
    Key(k).String(v);
  return EndObject();
}

}  // namespace vesk::json
