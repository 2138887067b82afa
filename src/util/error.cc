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

#if defined(_WIN32)
std::string ErrnoText(int errnum) {
  // The Windows C runtime has only the C11 form.
  char buf[256];
  if (strerror_s(buf, sizeof buf, errnum) != 0) buf[0] = '\0';
  std::string text = buf;
  if (text.size() > 1 && std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}
#else
std::size_t ErrnoTextInto(int errnum, char* buf, std::size_t size) {
  if (size == 0) return 0;
  std::size_t len = 0;
  const auto put = [&](char c) {
    if (len + 1 < size) buf[len++] = c;
  };
  // The C library's own description, untranslated: the daemon never sets a locale, so this is
  // the text strerror gives, obtained without the locale machinery's locks and allocations.
  if (const char* desc = strerrordesc_np(errnum); desc != nullptr) {
    while (*desc != '\0')
      put(*desc++);
  } else {
    for (const char* p = "Unknown error "; *p != '\0'; ++p)
      put(*p);
    char digits[12];
    int n = 0;
    unsigned value =
        errnum < 0 ? 0U - static_cast<unsigned>(errnum) : static_cast<unsigned>(errnum);
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    if (errnum < 0) put('-');
    while (n > 0)
      put(digits[--n]);
  }
  buf[len] = '\0';
  // Lower-case like the platform's error strings, except for an initialism ("RPC struct...").
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  if (len > 1 && lower(buf[1]) && buf[0] >= 'A' && buf[0] <= 'Z')
    buf[0] = static_cast<char>(buf[0] - 'A' + 'a');
  return len;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  return std::string(buf, ErrnoTextInto(errnum, buf, sizeof buf));
}
#endif

Error SysError(std::string_view op, std::string_view subject, int errnum) {
  if (subject.empty()) return Errorf("{}: {}", op, ErrnoText(errnum));
  return Errorf("{} {}: {}", op, subject, ErrnoText(errnum));
}

}  // namespace vesk
