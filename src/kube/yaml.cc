/*
 * Writes a JSON value as block-style YAML. Emit walks objects and arrays with growing indentation,
 * After places each value after its key or dash, and scalars are written as JSON text.
 */
#include "kube/yaml.h"

namespace vesk::kube {
namespace {

std::string Scalar(const json::Value& v) {
  return v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

bool PlainKey(const std::string& k) {
  if (k.empty()) return false;
  for (char c : k) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string Key(const std::string& k) {
  // Keys made only of letters, digits and . _ / - are written bare; any other key, including an
  // empty one, is JSON-quoted.
  return PlainKey(k) ? k : Scalar(json::Value(k));
}

bool Empty(const json::Value& v) {
  return (v.is_object() || v.is_array()) && v.empty();
}

void Emit(const json::Value& v, int indent, std::string& out);

// A value after "key:" or "- ": inline when scalar or empty, else on the next lines.
void After(const json::Value& v, int indent, std::string& out, bool in_list) {
  if (!v.is_structured() || Empty(v)) {
    // Empty containers are written inline as {} or [], since a block form would have no lines.
    out += " " + (v.is_object() ? std::string("{}") : v.is_array() ? "[]" : Scalar(v)) + "\n";
    return;
  }
  // Traced: [{"a":1,"b":2}] at indent 0 gives "- a: 1" and then "  b: 2", so the second key lines
  // up under the first.
  if (in_list && v.is_object()) {
    // "- key: value" with the object's other keys under the first.
    bool first = true;
    for (const auto& [k, x] : v.items()) {
      if (first) {
        out += " " + Key(k) + ":";
        first = false;
      } else {
        out += std::string(static_cast<std::size_t>(indent), ' ') + Key(k) + ":";
      }
      After(x, indent + 2, out, false);
    }
    return;
  }
  out += "\n";
  Emit(v, indent, out);
}

void Emit(const json::Value& v, int indent, std::string& out) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  if (v.is_object()) {
    for (const auto& [k, x] : v.items()) {
      out += pad + Key(k) + ":";
      After(x, indent + 2, out, false);
    }
  } else if (v.is_array()) {
    for (const auto& x : v) {
      out += pad + "-";
      After(x, indent + 2, out, true);
    }
  }
}

}  // namespace

std::string ToYaml(const json::Value& doc) {
  std::string out = "---\n";
  Emit(doc, 0, out);
  return out;
}

}  // namespace vesk::kube
