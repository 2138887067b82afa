// Decoding of JSON objects into records the way Go's encoding/json fills a struct: unknown keys
// are ignored, missing keys leave fields untouched, keys match exactly or else ignoring ASCII
// letter case, null leaves a scalar alone and empties a list or map, and a value of the wrong
// type makes the whole decode fail.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vesk::json {

using Value = nlohmann::ordered_json;

/// One field of a record: its key and how to store a value into it (false: wrong type).
struct Field {
  std::string_view key;
  std::function<bool(const Value&)> store;
};

Field Str(std::string_view key, std::string& target);
Field Bool(std::string_view key, bool& target);
Field Int(std::string_view key, std::int64_t& target);
Field Int(std::string_view key, int& target);
Field StrList(std::string_view key, std::vector<std::string>& target);
Field StrMap(std::string_view key, std::map<std::string, std::string>& target);

/// Parses text as exactly one JSON value (white space around it allowed).
Result<Value> Parse(std::string_view text);

/// Stores the members of an object into the fields; JSON null leaves every field untouched.
Status DecodeObject(const Value& value, std::initializer_list<Field> fields);

}  // namespace vesk::json
