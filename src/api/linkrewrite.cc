#include "api/linkrewrite.h"

#include <vector>

#include "util/path.h"

namespace vesk::api {
namespace {

std::vector<std::string> Elements(std::string_view p) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    const std::size_t j = std::min(p.find('/', i), p.size());
    const std::string_view e = p.substr(i, j - i);
    if (!e.empty() && e != ".") out.emplace_back(e);
    i = j + 1;
  }
  return out;
}

// Walks elements from stack as the kernel does inside a root: ".." at the root stays there.
// Returns whether any ".." was stopped by the root.
bool Walk(std::vector<std::string>& stack, const std::vector<std::string>& elements) {
  bool clamped = false;
  for (const auto& e : elements) {
    if (e != "..") {
      stack.push_back(e);
    } else if (stack.empty()) {
      clamped = true;
    } else {
      stack.pop_back();
    }
  }
  return clamped;
}

}  // namespace

bool HasDotDot(std::string_view target) {
  for (const auto& e : Elements(target)) {
    if (e == "..") return true;
  }
  return false;
}

std::optional<std::string> RewriteLinkTarget(std::string_view dir, std::string_view target) {
  if (target.empty()) return std::nullopt;
  const std::vector<std::string> from = Elements(dir);
  std::vector<std::string> to;
  if (target.front() == '/') {
    Walk(to, Elements(target));
  } else {
    if (!HasDotDot(target)) return std::nullopt;
    // Written without ".." after a name: a name before ".." may be a link, and the kernel would
    // climb from where that link leads, not from the name.
    const std::string clean = path::Clean(target);
    to = from;
    if (!Walk(to, Elements(clean))) {
      if (clean == target) return std::nullopt;
      return clean;
    }
  }
  std::size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common])
    ++common;
  std::string out;
  for (std::size_t k = common; k < from.size(); ++k)
    out += out.empty() ? ".." : "/..";
  for (std::size_t k = common; k < to.size(); ++k) {
    if (!out.empty()) out += '/';
    out += to[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace vesk::api
