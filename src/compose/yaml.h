// A YAML document read into a plain tree that keeps where each node was written, so later steps
// can name a key's path and a bad value's line. libyaml does the reading; aliases are expanded
// into copies and "<<" merge keys applied here, so nothing after this sees either.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace vesk::compose {

struct Node {
  enum Kind { Null, Scalar, Sequence, Mapping };
  Kind kind = Null;
  std::string value{};        // Scalar only
  bool plain = false;         // a Scalar written without quotes (may read as a number or a boolean)
  std::vector<Node> items{};  // Sequence
  std::vector<std::pair<std::string, Node>> entries{};  // Mapping, in file order
  int line = 0;                                         // 1-based
  int column = 0;

  bool isNull() const { return kind == Null; }
  const Node* find(std::string_view key) const;
  Node* find(std::string_view key);
};

/// Reads the first document of `text`; an empty document is a Null node. `source` names the
/// text in errors: "compose.yaml: line 3, column 5: mapping values are not allowed here".
Result<Node> ParseYAML(std::string_view text, std::string_view source);

}  // namespace vesk::compose
