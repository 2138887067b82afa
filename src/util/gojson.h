// A writer for state-file JSON laid out byte for byte as Go's encoding/json writes it with
// two-space indentation: "<", ">", "&", U+2028 and U+2029 escaped, control characters as \u00XX
// except \n \r \t, invalid UTF-8 as \ufffd, empty objects and arrays as {} and [], no final line
// end. Callers emit keys in record order; map keys must be sorted by the caller (SortedKeys helps).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::json {

class Writer {
 public:
  /// indent = false writes the compact form (no spaces, no line breaks).
  explicit Writer(bool indent = true) : indent_(indent) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Int(std::int64_t value);
  Writer& Uint(std::uint64_t value);
  Writer& Bool(bool value);
  Writer& Null();

  // Conveniences for the common record shapes.
  Writer& Strings(const std::vector<std::string>& values);              // [] when empty
  Writer& StringMap(const std::map<std::string, std::string>& values);  // sorted by std::map

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);
  void NewlineIndent();

  bool indent_;
  bool after_key_ = false;
  std::vector<int> counts_;  // elements written so far in each open container
  std::string out_;
};

/// Appends `s` as a quoted JSON string in Go's encoding.
void AppendString(std::string& out, std::string_view s);

}  // namespace vesk::json
