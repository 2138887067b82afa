#include "dns/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace vesk::dns {
namespace {

std::uint16_t U16(std::string_view m, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(m[at]) << 8) |
                                    static_cast<unsigned char>(m[at + 1]));
}

// Label bytes as zone text writes them: the characters that delimit or quote are escaped with
// a backslash, anything outside printable ASCII as \DDD.
void AppendLabel(std::string& out, std::string_view label) {
  // Runs of plain characters, by far the common case, are appended whole.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < label.size(); ++i) {
    const auto c = static_cast<unsigned char>(label[i]);
    const bool numeric = c < 0x20 || c > 0x7e;
    const bool special = numeric || c == ' ' || c == '.' || c == '\'' || c == '@' || c == ';' ||
                         c == '(' || c == ')' || c == '"' || c == '\\';
    if (!special) continue;
    out.append(label.substr(plain, i - plain));
    plain = i + 1;
    if (numeric) {
      out += fmt::format("\\{:03}", c);
    } else {
      out += '\\';
      out += static_cast<char>(c);
    }
  }
  out.append(label.substr(plain));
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
  h.tc = (flags & 0x0200) != 0;
  h.rd = (flags & 0x0100) != 0;
  h.cd = (flags & 0x0010) != 0;
  h.rcode = flags & 0xf;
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
      q.wireName += '\0';
      break;
    }
    if (pos + 1 + len > m.size()) return std::nullopt;
    AppendLabel(q.name, m.substr(pos + 1, len));
    q.wireName.append(m.substr(pos, 1U + len));
    pos += 1U + len;
  }
  if (q.name.empty()) q.name.push_back('.');  // the root
  if (end == 0) end = pos;
  if (end + 4 > m.size()) return std::nullopt;
  q.qtype = U16(m, end);
  q.qclass = U16(m, end + 2);
  return q;
}

namespace {

// Skips a possibly compressed name at pos; false when it runs off the message or loops.
bool SkipName(std::string_view m, std::size_t& pos) {
  std::size_t wire_length = 0;
  for (;;) {
    if (pos >= m.size()) return false;
    const auto len = static_cast<unsigned char>(m[pos]);
    if ((len & 0xc0) == 0xc0) {
      // The rest of the name lies earlier in the message; what matters here is where this
      // record goes on. Earlier names were checked when they were passed.
      if (pos + 2 > m.size() || (U16(m, pos) & 0x3fff) >= pos) return false;
      pos += 2;
      return true;
    }
    if ((len & 0xc0) != 0) return false;
    wire_length += len + 1U;
    if (wire_length > 255) return false;
    pos += 1U + len;
    if (len == 0) return pos <= m.size();
  }
}

}  // namespace

bool WellFormed(std::string_view m) {
  if (m.size() < 12) return false;
  std::size_t pos = 12;
  const unsigned questions = U16(m, 4);
  const unsigned records = 0U + U16(m, 6) + U16(m, 8) + U16(m, 10);
  for (unsigned i = 0; i < questions; ++i) {
    if (!SkipName(m, pos) || pos + 4 > m.size()) return false;
    pos += 4;
  }
  for (unsigned i = 0; i < records; ++i) {
    if (!SkipName(m, pos) || pos + 10 > m.size()) return false;
    const std::size_t rdlength = U16(m, pos + 8);
    pos += 10;
    if (pos + rdlength > m.size()) return false;
    pos += rdlength;
  }
  return true;
}

std::string AReply(const Header& h, const Question& q, const unsigned char (&ipv4)[4]) {
  unsigned flags = 0x8000U | (static_cast<unsigned>(h.opcode) << 11);
  if (h.opcode == 0) flags |= (h.rd ? 0x0100U : 0U) | (h.cd ? 0x0010U : 0U);
  const auto hi = [](unsigned v) { return static_cast<char>((v >> 8) & 0xff); };
  const auto lo = [](unsigned v) { return static_cast<char>(v & 0xff); };
  // Header: ID, flags, one question, one answer, no other records.
  const char header[12] = {hi(h.id), lo(h.id), hi(flags), lo(flags), 0, 1, 0, 1, 0, 0, 0, 0};
  // After the question's name: its type and class, then the answer, whose owner is the
  // question's name at offset 12, type A, class IN, TTL 3600, four bytes of address.
  const char tail[20] = {hi(q.qtype),
                         lo(q.qtype),
                         hi(q.qclass),
                         lo(q.qclass),
                         static_cast<char>(0xc0),
                         0x0c,
                         hi(kTypeA),
                         lo(kTypeA),
                         0,
                         1,
                         0,
                         0,
                         hi(3600),
                         lo(3600),
                         0,
                         4,
                         static_cast<char>(ipv4[0]),
                         static_cast<char>(ipv4[1]),
                         static_cast<char>(ipv4[2]),
                         static_cast<char>(ipv4[3])};
  std::string r;
  r.reserve(sizeof header + q.wireName.size() + sizeof tail);
  r.append(header, sizeof header);
  r += q.wireName;
  r.append(tail, sizeof tail);
  return r;
}

std::string CacheKey(const Question& q) {
  char type[8];
  const auto end = std::to_chars(type, type + sizeof type, q.qtype).ptr;
  std::string key;
  key.reserve(q.name.size() + 1 + static_cast<std::size_t>(end - type));
  key += q.name;
  key += ':';
  key.append(type, end);
  return key;
}

bool Cacheable(const Header& h, const Question& q) {
  return !h.qr && h.opcode == 0 && h.rd && !h.cd && h.qdcount == 1 && q.qclass == kClassIN;
}

bool StorableReply(std::string_view reply, const Question& asked) {
  constexpr int kNoError = 0;
  constexpr int kNXDomain = 3;
  const auto h = ParseHeader(reply);
  if (!h || !h->qr || h->opcode != 0 || h->tc || (h->rcode != kNoError && h->rcode != kNXDomain)) {
    return false;
  }
  const auto q = FirstQuestion(reply);
  if (!q || q->qtype != asked.qtype || q->qclass != asked.qclass ||
      q->wireName.size() != asked.wireName.size()) {
    return false;
  }
  // Label lengths are below 64, so folding the letters of the whole wire name changes no length.
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::ranges::equal(q->wireName, asked.wireName,
                            [&](char a, char b) { return fold(a) == fold(b); });
}

std::size_t UDPReplyLimit(std::string_view m) {
  constexpr std::size_t kPlain = 512;
  constexpr std::uint16_t kTypeOPT = 41;
  if (!WellFormed(m)) return kPlain;
  std::size_t pos = 12;
  for (unsigned i = 0, n = U16(m, 4); i < n; ++i) {
    SkipName(m, pos);
    pos += 4;
  }
  const unsigned before = 0U + U16(m, 6) + U16(m, 8);
  const unsigned additional = U16(m, 10);
  for (unsigned i = 0; i < before + additional; ++i) {
    SkipName(m, pos);
    // An OPT record's class is the sender's UDP payload size.
    if (i >= before && U16(m, pos) == kTypeOPT)
      return std::max<std::size_t>(kPlain, U16(m, pos + 2));
    pos += 10U + U16(m, pos + 8);
  }
  return kPlain;
}

bool Truncated(std::string_view m) {
  return m.size() >= 4 && (static_cast<unsigned char>(m[2]) & 0x02) != 0;
}

std::string FitUDP(std::string reply, std::size_t limit) {
  if (reply.size() <= limit || reply.size() < 12) return reply;
  std::size_t pos = 12;
  const unsigned questions = U16(reply, 4);
  for (unsigned i = 0; i < questions; ++i) {
    if (!SkipName(reply, pos) || pos + 4 > reply.size()) {
      pos = 12;
      break;
    }
    pos += 4;
  }
  std::string cut = reply.substr(0, pos);
  if (pos == 12) cut[4] = cut[5] = 0;
  cut[2] = static_cast<char>(cut[2] | 0x02);  // TC
  for (std::size_t at = 6; at < 12; ++at)
    cut[at] = 0;
  return cut;
}

void SetID(std::string& msg, std::uint16_t id) {
  if (msg.size() < 2) return;
  msg[0] = static_cast<char>(id >> 8);
  msg[1] = static_cast<char>(id & 0xff);
}

}  // namespace vesk::dns
