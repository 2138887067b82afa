/*
 * Derives Kubernetes object names from any text. ValidName checks the label shape. ObjectName
 * keeps a valid text as it is; otherwise it lower-cases the text, folds each run of other
 * characters into one "-", and appends a short hash suffix.
 */
#include "kube/names.h"

#include "util/sha256.h"

namespace vesk::kube {
namespace {

bool Alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool ValidName(std::string_view text) {
  if (text.empty() || text.size() > kMaxName) return false;
  if (!Alnum(text.front()) || !Alnum(text.back())) return false;
  for (char c : text) {
    if (!Alnum(c) && c != '-') return false;
  }
  return true;
}

std::string ObjectName(std::string_view text) {
  if (ValidName(text)) return std::string(text);
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (Alnum(c)) {
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  const std::string suffix = Sha256Hex(text).substr(0, 8);
  // Leaves room for "-" and the eight hex digits: 63 - 8 - 1 = 54 characters of the cleaned text
  // at most.
  const std::size_t room = kMaxName - suffix.size() - 1;
  if (out.size() > room) out.resize(room);
  // Trimmed after the cut, so that the text never ends in "-" before the suffix's own "-".
  while (!out.empty() && out.back() == '-')
    out.pop_back();
  return out.empty() ? "x-" + suffix : out + "-" + suffix;
}

}  // namespace vesk::kube
