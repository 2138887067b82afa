/*
 * Reads YAML text through libyaml's event parser into a tree of Node values. ParseYAML creates one
 * Reader per call. Document consumes the stream and document start events, then node() recurses;
 * each node() call starts at the current event and ends on that node's last event. A finished
 * anchored node is stored in a map, and an alias copies that stored node with the alias's own
 * position. Entries from "<<" are collected and appended after the mapping's own keys, and only
 * the first document is read.
 */
#include "compose/yaml.h"

#include <yaml.h>

#include <map>
#include <memory>

#include "util/quote.h"

namespace vesk::compose {

// A linear scan in file order; in trees this Reader builds, each mapping's keys are unique, so the
// first match is the only one.
const Node* Node::find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

Node* Node::find(std::string_view key) {
  for (auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

namespace {

// A plain scalar that YAML reads as no value at all.
bool IsNullWord(const std::string& s) {
  // Used only for plain, untagged scalars, so a quoted "null" or a tagged one stays a Scalar.
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

class Reader {
 public:
  // libyaml reads from the given buffer without copying it, so text must outlive the Reader.
  Reader(std::string_view text, std::string_view source) : source_(source) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  // have_ records whether event_ holds a parsed event that still has to be freed.
  ~Reader() {
    if (have_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // A stream with no document gives a Null node; the third next() steps past the document-start
  // event onto the root's first event.
  Result<Node> Document() {
    // Stream start, then a document or the stream's end.
    if (auto e = next(); !e) return Fail(e.error());
    if (event_.type != YAML_STREAM_START_EVENT) return Fail(at("no YAML stream"));
    if (auto e = next(); !e) return Fail(e.error());
    if (event_.type == YAML_STREAM_END_EVENT) return Node{};
    if (auto e = next(); !e) return Fail(e.error());
    return node();
  }

 private:
  // The previous event is freed before the next is parsed, so only one event is held at a time;
  // libyaml's 0-based mark is reported 1-based.
  Status next() {
    if (have_) yaml_event_delete(&event_);
    have_ = false;
    if (!yaml_parser_parse(&parser_, &event_)) {
      const auto& mark = parser_.problem_mark;
      std::string problem = parser_.problem ? parser_.problem : "invalid YAML";
      if (parser_.context) problem = fmt::format("{} {}", parser_.context, problem);
      return Fail(
          Errorf("{}: line {}, column {}: {}", source_, mark.line + 1, mark.column + 1, problem));
    }
    have_ = true;
    return {};
  }

  Error at(std::string_view what) const {
    return Errorf("{}: line {}, column {}: {}", source_, event_.start_mark.line + 1,
                  event_.start_mark.column + 1, what);
  }

  static std::string str(const yaml_char_t* s) {
    return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
  }

  // The node whose first event is the current one.
  Result<Node> node() {
    Node n;
    n.line = static_cast<int>(event_.start_mark.line) + 1;
    n.column = static_cast<int>(event_.start_mark.column) + 1;
    std::string anchor;
    switch (event_.type) {
      case YAML_ALIAS_EVENT: {
        // The anchor is stored only after its node is complete, so an alias inside its own
        // anchored node fails as unknown.
        auto it = anchors_.find(str(event_.data.alias.anchor));
        if (it == anchors_.end()) {
          return Fail(at(fmt::format("unknown alias {}", str(event_.data.alias.anchor))));
        }
        // The copy is a deep copy, so each alias of a large anchor repeats the whole subtree in
        // memory.
        Node copy = it->second;
        copy.line = n.line;
        copy.column = n.column;
        return copy;
      }
      case YAML_SCALAR_EVENT: {
        anchor = str(event_.data.scalar.anchor);
        n.value.assign(reinterpret_cast<const char*>(event_.data.scalar.value),
                       event_.data.scalar.length);
        n.plain = event_.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        const std::string tag = str(event_.data.scalar.tag);
        // Only plain scalars without a tag can become Null, so "~" turns into an empty Null while
        // '~' stays a Scalar.
        if (n.plain && tag.empty() && IsNullWord(n.value)) {
          n.kind = Node::Null;
          n.value.clear();
        } else {
          n.kind = Node::Scalar;
        }
        break;
      }
      case YAML_SEQUENCE_START_EVENT: {
        anchor = str(event_.data.sequence_start.anchor);
        n.kind = Node::Sequence;
        for (;;) {
          if (auto e = next(); !e) return Fail(e.error());
          if (event_.type == YAML_SEQUENCE_END_EVENT) break;
          auto item = node();
          if (!item) return item;
          n.items.push_back(std::move(*item));
        }
        break;
      }
      case YAML_MAPPING_START_EVENT: {
        anchor = str(event_.data.mapping_start.anchor);
        n.kind = Node::Mapping;
        std::vector<std::pair<std::string, Node>> merged;  // from "<<", weaker than own keys
        for (;;) {
          if (auto e = next(); !e) return Fail(e.error());
          if (event_.type == YAML_MAPPING_END_EVENT) break;
          auto key = node();
          if (!key) return key;
          // A Null key is accepted with an empty value, so "~: x" is stored under the key "".
          if (key->kind == Node::Mapping || key->kind == Node::Sequence) {
            return Fail(Errorf("{}: line {}, column {}: a key must be a scalar", source_, key->line,
                               key->column));
          }
          if (auto e = next(); !e) return Fail(e.error());
          auto value = node();
          if (!value) return value;
          // Only a plain "<<" merges; a quoted "<<" is an ordinary key.
          if (key->value == "<<" && key->plain) {
            std::vector<const Node*> sources;
            if (value->kind == Node::Mapping) sources.push_back(&*value);
            if (value->kind == Node::Sequence) {
              for (const auto& s : value->items)
                sources.push_back(&s);
            }
            for (const Node* s : sources) {
              if (s->kind != Node::Mapping) {
                return Fail(Errorf("{}: line {}, column {}: a merge key takes mappings", source_,
                                   s->line, s->column));
              }
              // Among the merge sources the first occurrence of a key wins, so an earlier mapping
              // in a "<<" sequence overrides a later one.
              for (const auto& entry : s->entries) {
                bool seen = false;
                for (const auto& m : merged)
                  seen = seen || m.first == entry.first;
                if (!seen) merged.push_back(entry);
              }
            }
            continue;
          }
          // Only the mapping's own keys are checked for duplicates here; merged keys never trigger
          // this error.
          if (n.find(key->value)) {
            return Fail(Errorf("{}: line {}, column {}: mapping key {} already defined", source_,
                               key->line, key->column, Quote(key->value)));
          }
          n.entries.emplace_back(key->value, std::move(*value));
        }
        // Merged entries go after the own keys and only where absent, so own keys win wherever
        // they appear: with base port 1, {<<: *base, port: 2} gives port 2.
        for (auto& m : merged) {
          if (!n.find(m.first)) n.entries.push_back(std::move(m));
        }
        break;
      }
      default:
        return Fail(at("unexpected YAML event"));
    }
    // A later anchor with the same name replaces the earlier one, so any alias after it gets the
    // newer node.
    if (!anchor.empty()) anchors_[anchor] = n;
    return n;
  }

  std::string source_;
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool have_ = false;
  std::map<std::string, Node> anchors_;
};

}  // namespace

Result<Node> ParseYAML(std::string_view text, std::string_view source) {
  Reader reader(text, source);
  return reader.Document();
}

}  // namespace vesk::compose
