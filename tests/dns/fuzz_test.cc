// Random messages for everything the DNS server reads from the network before any full parse:
// the header and question reader, the framing check, the EDNS size, the UDP cut and the
// query handler. Whatever the bytes, none of them may crash, and what they build from a message
// must read back as the same question.
#include "support/fuzz.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "dns/cache.h"
#include "dns/dns_client.h"
#include "dns/handler.h"
#include "dns/wire.h"

namespace vesk::dns {
namespace {

using testing::Fuzz;
using testing::FuzzGen;

constexpr std::uint64_t kSeed = 0x646e7377697265;

std::string U16(unsigned v) {
  return {static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
}

// Queries and replies of the kinds the server meets: plain, with EDNS, with compressed names,
// with answers, several questions.
std::vector<std::string> Samples() {
  std::vector<std::string> s = {
      dnstest::Query(1, "web.vesk0", kTypeA),
      dnstest::Query(2, "example.org", 28, 0x0110),
      dnstest::Query(3, "", 2),
      dnstest::Query(4, std::string("a b\\c") + "\x01", kTypeA),
      dnstest::Query(5, "x", kTypeA, 0x2100),  // another opcode
  };
  std::string edns = dnstest::Query(6, "db.vesk0", kTypeA);
  edns[11] = 1;
  edns += std::string("\x00\x00\x29\x10\x00\x00\x00\x00\x00\x00\x00", 11);
  s.push_back(edns);
  std::string two = dnstest::Query(7, "a.vesk0", kTypeA);
  two[5] = 2;
  two += std::string("\x01z\xc0\x0e", 4) + U16(kTypeA) + U16(1);  // z.vesk0 by a pointer
  s.push_back(two);
  const unsigned char ip[4] = {10, 20, 1, 3};
  const std::string q = dnstest::Query(8, "web.vesk0", kTypeA);
  std::string reply = AReply(*ParseHeader(q), *FirstQuestion(q), ip);
  s.push_back(reply);
  // A CNAME chain answer with compressed owner and target, and an authority record.
  std::string chain = reply;
  chain[7] = 2;
  chain[9] = 1;
  chain += U16(0xc00c) + U16(5) + U16(1) + U16(0) + U16(60) + U16(4) +
           "\x02"
           "db" +
           U16(0xc010);
  chain += U16(0xc010) + U16(2) + U16(1) + U16(0) + U16(60) + U16(2) + U16(0xc00c);
  s.push_back(chain);
  return s;
}

constexpr std::array<std::string_view, 12> kTokens = {std::string_view("\xc0\x0c", 2),
                                                      std::string_view("\x00", 1),
                                                      "\x3f",
                                                      "\xc0",
                                                      "\xff\xff",
                                                      std::string_view("\x00\x29\x10\x00", 4),
                                                      "\x01",
                                                      "\x40",
                                                      "\x80",
                                                      std::string_view("\x00\x01\x00\x01", 4),
                                                      std::string_view("\xc0\x00", 2),
                                                      std::string_view("\x00\x00\x00\x00", 4)};

std::string Message(FuzzGen& g, const std::vector<std::string>& samples) {
  if (g.Chance(20)) return g.Bytes(64, std::string_view("\x00\x01\x03\xc0\x0c\x29", 6));
  return g.Mutated(samples, kTokens);
}

bool ParsesWithLdns(std::string_view m) {
  ldns_pkt* p = nullptr;
  const bool ok = ldns_wire2pkt(&p, reinterpret_cast<const std::uint8_t*>(m.data()), m.size()) ==
                  LDNS_STATUS_OK;
  ldns_pkt_free(p);
  return ok;
}

// The question read back from an answer built for it is the question that was asked.
std::string QuestionRoundTrip(std::string_view m) {
  const auto h = ParseHeader(m);
  const auto q = FirstQuestion(m);
  if (!q) return "";
  if (!h) return "a question without a header";
  if (q->wireName.empty() || q->wireName.back() != '\0' || q->wireName.size() > 255)
    return "wire name " + Quote(q->wireName);
  const unsigned char ip[4] = {10, 20, 1, 9};
  const std::string reply = AReply(*h, *q, ip);
  const auto back = FirstQuestion(reply);
  if (!back || back->name != q->name || back->wireName != q->wireName || back->qtype != q->qtype ||
      back->qclass != q->qclass)
    return "the answer's question differs: " + Quote(reply);
  if (ParseHeader(reply)->id != h->id) return "the answer has another ID";
  if (!WellFormed(reply) || !ParsesWithLdns(reply)) return "a malformed answer " + Quote(reply);
  return "";
}

std::string UDPCut(std::string_view m) {
  const std::size_t limit = UDPReplyLimit(m);
  if (limit < 512 || limit > 65535) return "UDP limit " + std::to_string(limit);
  for (const std::size_t to : {std::size_t{12}, std::size_t{20}, m.size() / 2}) {
    const std::string cut = FitUDP(std::string(m), to);
    if (m.size() <= to || m.size() < 12) {
      if (cut != m) return "a message that fits was changed";
      continue;
    }
    if (cut.size() < 12 || cut.size() > m.size() || !Truncated(cut)) return "cut " + Quote(cut);
    if (cut.substr(12) != m.substr(12, cut.size() - 12) || cut.substr(0, 2) != m.substr(0, 2))
      return "the cut is not the message's start " + Quote(cut);
    if (cut.substr(6, 6) != std::string(6, '\0')) return "records left in the cut";
    if (!WellFormed(cut)) return "a malformed cut " + Quote(cut);
  }
  return "";
}

TEST(WireFuzz, QuestionsAnswersAndCuts) {
  const auto samples = Samples();
  Fuzz(
      kSeed, [&](FuzzGen& g) { return Message(g, samples); },
      [](const std::string& m) {
        if (auto bad = QuestionRoundTrip(m); !bad.empty()) return bad;
        WellFormed(m);
        return UDPCut(m);
      });
}

// The handler on its own: every answer it gives carries the query's ID and the response flag and
// is a message a full parser reads; it never answers a response. One cache serves all inputs, so
// answers stored for one message are served to later ones.
TEST(HandlerFuzz, AnswersAreWellFormed) {
  const auto samples = Samples();
  Cache cache;
  const Handler handler(
      cache,
      [](const std::string& name) -> std::optional<std::string> {
        if (name.ends_with("vesk0")) return "10.20.1.3";
        if (name.starts_with("x")) return "not an address";
        return std::nullopt;
      },
      std::nullopt);
  Fuzz(
      kSeed + 1, [&](FuzzGen& g) { return Message(g, samples); },
      [&](const std::string& m) -> std::string {
        const auto h = ParseHeader(m);
        const Decision d = handler.handleDNS(m);
        if (!h || h->qr) return d.kind == Decision::kDrop ? "" : "answered a non-query";
        if (d.kind == Decision::kDrop) return "dropped a query";
        if (d.kind == Decision::kForward) {
          // Under the question's key when any client may share the answer, else under none.
          const auto q = FirstQuestion(m);
          const std::string want = q && Cacheable(*h, *q) ? CacheKey(*q) : "";
          return q && d.key == want ? "" : "forwarded under key " + Quote(d.key);
        }
        const auto r = ParseHeader(d.reply);
        if (!r || r->id != h->id || !r->qr) return "answer " + Quote(d.reply);
        if (!ParsesWithLdns(d.reply)) return "a malformed answer " + Quote(d.reply);
        const std::string failure = Handler::FailureReply(m, 2);
        if (failure.empty() || !ParsesWithLdns(failure)) return "failure reply " + Quote(failure);
        return "";
      });
}

}  // namespace
}  // namespace vesk::dns
