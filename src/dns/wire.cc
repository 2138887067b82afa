#include "dns/wire.h"

#include <fmt/format.h>

namespace vesk::dns {
namespace {

std::uint16_t U16(std::string_view m, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(m[at]) << 8) |
                                    static_cast<unsigned char>(m[at + 1]));
}

// Label bytes as zone text writes them: the characters that delimit or quote are escaped with
// a backslash, anything outside printable ASCII as \DDD.
void AppendLabel(std::string& out, std::string_view label) {
  for (const char ch : label) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '.':
      case ' ':
      case '\'':
      case '@':
      case ';':
      case '(':
      case ')':
      case '"':
      case '\\':
        out += '\\';
        out += ch;
        break;
      default:
        if (c < 0x21 || c > 0x7e) {
          out += fmt::format("\\{:03}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '.';
}

}  // namespace

std::optional<Header> ParseHeader(std::string_view m) {
  if (m.size() < 12) return std::nullopt;
  const auto flags = U16(m, 2);
  Header h;
  h.id = U16(m, 0);
  h.qr = (flags & 0x8000) != 0;
  h.opcode = (flags >> 11) & 0xf;
  h.rd = (flags & 0x0100) != 0;
  h.cd = (flags & 0x0010) != 0;
  h.qdcount = U16(m, 4);
  return h;
}

std::optional<Question> FirstQuestion(std::string_view m) {
  const auto h = ParseHeader(m);
  if (!h || h->qdcount == 0) return std::nullopt;
  Question q;
  std::size_t pos = 12;
  std::size_t end = 0;  // where the question continues after a compressed name
  std::size_t wire_length = 0;
  for (int jumps = 0;;) {
    if (pos >= m.size()) return std::nullopt;
    const auto len = static_cast<unsigned char>(m[pos]);
    if ((len & 0xc0) == 0xc0) {
      if (pos + 1 >= m.size() || ++jumps > 16) return std::nullopt;
      if (end == 0) end = pos + 2;
      const std::size_t target = U16(m, pos) & 0x3fff;
      if (target >= pos) return std::nullopt;  // pointers only go back: no loops
      pos = target;
      continue;
    }
    if ((len & 0xc0) != 0) return std::nullopt;
    wire_length += len + 1U;
    if (wire_length > 255) return std::nullopt;
    if (len == 0) {
      ++pos;
      break;
    }
    if (pos + 1 + len > m.size()) return std::nullopt;
    AppendLabel(q.name, m.substr(pos + 1, len));
    pos += 1U + len;
  }
  if (q.name.empty()) q.name.push_back('.');  // the root
  if (end == 0) end = pos;
  if (end + 4 > m.size()) return std::nullopt;
  q.qtype = U16(m, end);
  return q;
}

std::string CacheKey(const Question& q) {
  return fmt::format("{}:{}", q.name, q.qtype);
}

void SetID(std::string& msg, std::uint16_t id) {
  if (msg.size() < 2) return;
  msg[0] = static_cast<char>(id >> 8);
  msg[1] = static_cast<char>(id & 0xff);
}

}  // namespace vesk::dns
