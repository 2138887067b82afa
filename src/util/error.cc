#include "util/error.h"

#include <cctype>
#include <cstring>

namespace vesk {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error::Error(std::string message, const Error& cause)
    : node_(std::make_shared<const Node>(
          Node{std::move(message), std::make_shared<const Error>(cause)})) {}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view context) {
  return Error(fmt::format("{}: {}", context, cause.message()), cause);
}

std::string ErrnoText(int errnum) {
  char buf[256];
#if defined(_WIN32)
  // The Windows C runtime has only the C11 form.
  if (strerror_s(buf, sizeof buf, errnum) != 0) buf[0] = '\0';
  std::string text = buf;
#else
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
#endif
  if (!text.empty() && text.size() > 1 && std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error SysError(std::string_view op, std::string_view subject, int errnum) {
  if (subject.empty()) return Errorf("{}: {}", op, ErrnoText(errnum));
  return Errorf("{} {}: {}", op, subject, ErrnoText(errnum));
}

}  // namespace vesk
