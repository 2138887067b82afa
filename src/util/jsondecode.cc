/*
 * Builds Field entries whose store callbacks turn one JSON value into a caller's variable, and
 * hands each member of an object to its Field. Parse turns text into a Value or an error message
 * without the library's bracketed tag. DecodeObject matches each key exactly first, then ignoring
 * case, and stops at the first store that reports a wrong type. Targets are captured by reference,
 * so a Field must be used while its variable lives, and stores done before a failure keep their
 * new values.
 */
#include "util/jsondecode.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace vesk::json {
namespace {

// Lengths are compared first; the cast to unsigned char keeps bytes above 127 from reaching
// tolower as negative values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool StoreInt(const Value& v, std::int64_t& target) {
  if (v.is_null()) return true;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Unsigned values above INT64_MAX, such as 9223372036854775808, fail instead of wrapping to a
    // negative number.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    target = static_cast<std::int64_t>(u);
    return true;
  }
  // Floats such as 1.5, strings and other types fail here.
  if (!v.is_number_integer()) return false;
  target = v.get<std::int64_t>();
  return true;
}

}  // namespace

Field Str(std::string_view key, std::string& target) {
  return {key, [&target](const Value& v) {
            if (v.is_null()) return true;
            if (!v.is_string()) return false;
            target = v.get<std::string>();
            return true;
          }};
}

Field Bool(std::string_view key, bool& target) {
  return {key, [&target](const Value& v) {
            if (v.is_null()) return true;
            if (!v.is_boolean()) return false;
            target = v.get<bool>();
            return true;
          }};
}

Field Int(std::string_view key, std::int64_t& target) {
  return {key, [&target](const Value& v) { return StoreInt(v, target); }};
}

Field Int(std::string_view key, int& target) {
  return {key, [&target](const Value& v) {
            // Starts from the current value so that a null, which StoreInt leaves alone, keeps
            // target as it was; 3000000000 passes StoreInt but fails the int range and changes
            // nothing.
            std::int64_t wide = target;
            if (!StoreInt(v, wide)) return false;
            if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
              return false;
            target = static_cast<int>(wide);
            return true;
          }};
}

Field StrList(std::string_view key, std::vector<std::string>& target) {
  return {key, [&target](const Value& v) {
            if (v.is_null()) {
              target.clear();
              return true;
            }
            if (!v.is_array()) return false;
            // Built apart and moved in only at the end, so ["a", 1] fails with target unchanged.
            std::vector<std::string> out;
            out.reserve(v.size());
            for (const auto& e : v) {
              if (!e.is_string()) return false;
              out.push_back(e.get<std::string>());
            }
            target = std::move(out);
            return true;
          }};
}

Field StrMap(std::string_view key, std::map<std::string, std::string>& target) {
  return {key, [&target](const Value& v) {
            if (v.is_null()) {
              target.clear();
              return true;
            }
            if (!v.is_object()) return false;
            std::map<std::string, std::string> out;
            for (const auto& [k, e] : v.items()) {
              if (e.is_null()) {
                // A null member becomes an empty string under its key.
                out[k];
                continue;
              }
              if (!e.is_string()) return false;
              out[k] = e.get<std::string>();
            }
            target = std::move(out);
            return true;
          }};
}

Result<Value> Parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; keep where and why.
    std::string_view what = e.what();
    // Strips only when the text starts with '[' and has a "] " later; any other message is kept
    // whole.
    if (const auto tag = what.find("] "); what.starts_with("[") && tag != std::string_view::npos) {
      what.remove_prefix(tag + 2);
    }
    return Fail(Errorf("invalid JSON: {}", what));
  }
}

Status DecodeObject(const Value& value, std::initializer_list<Field> fields) {
  if (value.is_null()) return {};
  if (!value.is_object()) return Fail(Errorf("cannot decode {} into a record", value.type_name()));
  for (const auto& [key, member] : value.items()) {
    const Field* match = nullptr;
    // All fields are tried exactly before any is tried ignoring case, so with fields "Name" and
    // "name" the key "name" goes to the second.
    for (const auto& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (EqualFold(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match != nullptr && !match->store(member)) {
      return Fail(Errorf("cannot decode {} into field {}", member.type_name(), match->key));
    }
  }
  return {};
}

}  // namespace vesk::json
