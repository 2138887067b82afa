#include "dns/handler.h"

// ldns's headers need bool defined the C way first.
#include <stdbool.h>
// clang-format off
#include <ldns/ldns.h>
// clang-format on

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

#include "dns/wire.h"

namespace vesk::dns {
namespace {

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;

std::string ToWire(const ldns_pkt* p) {
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  if (ldns_pkt2wire(&wire, p, &size) != LDNS_STATUS_OK) return "";
  std::string out(reinterpret_cast<const char*>(wire), size);
  std::free(wire);
  return out;
}

// The reply skeleton: the query's ID and opcode, for a standard query also its RD and CD flags,
// and the first question (when the query was parsed).
Pkt StartReply(const Header& h, const ldns_pkt* query) {
  Pkt reply(ldns_pkt_new());
  if (!reply) return reply;
  ldns_pkt_set_id(reply.get(), h.id);
  ldns_pkt_set_qr(reply.get(), true);
  ldns_pkt_set_opcode(reply.get(), static_cast<ldns_pkt_opcode>(h.opcode));
  if (h.opcode == 0) {
    ldns_pkt_set_rd(reply.get(), h.rd);
    ldns_pkt_set_cd(reply.get(), h.cd);
  }
  ldns_pkt_set_rcode(reply.get(), 0);
  if (query != nullptr && ldns_rr_list_rr_count(ldns_pkt_question(query)) > 0) {
    ldns_rr* q = ldns_rr_clone(ldns_rr_list_rr(ldns_pkt_question(query), 0));
    if (q != nullptr) ldns_pkt_push_rr(reply.get(), LDNS_SECTION_QUESTION, q);
  }
  return reply;
}

Pkt Parse(std::string_view msg) {
  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()) !=
      LDNS_STATUS_OK) {
    return nullptr;
  }
  return Pkt(raw);
}

}  // namespace

std::string Handler::FailureReply(std::string_view query, int rcode) {
  const auto h = ParseHeader(query);
  if (!h) return "";
  Pkt parsed = Parse(query);
  Pkt reply = StartReply(*h, parsed.get());
  if (!reply) return "";
  ldns_pkt_set_rcode(reply.get(), static_cast<std::uint8_t>(rcode));
  return ToWire(reply.get());
}

Decision Handler::handleDNS(std::string_view query) const {
  const auto h = ParseHeader(query);
  // A message that is itself a response is never answered: two servers would echo forever.
  if (!h || h->qr) return {};
  const auto q = FirstQuestion(query);
  if (h->qdcount == 0 || !q) return {Decision::kReply, FailureReply(query, 1), ""};

  // A container's name is looked up in the network record first, every time: the moment the
  // record lists it (a container started again, perhaps after a neighbour was told upstream's
  // NXDOMAIN for it) or stops listing it, the answer follows.
  if (q->qtype == kTypeA && resolver_) {
    std::string lookup = q->name;
    if (lookup.ends_with('.')) lookup.pop_back();
    unsigned char address[4];
    // The record "<name> IN A <ip>" in wire form; an address that is no IPv4 text makes no
    // record, and the query goes on as any other name's.
    if (auto ip = resolver_(lookup); ip && inet_pton(AF_INET, ip->c_str(), address) == 1) {
      if (!WellFormed(query)) return {Decision::kReply, FailureReply(query, 1), ""};
      return {Decision::kReply, AReply(*h, *q, address), ""};
    }
  }
  const bool shared = Cacheable(*h, *q);
  std::string key = shared ? CacheKey(*q) : "";
  if (shared && q->qtype == kTypeA) {
    // No full parse: a copy of the stored reply with this query's ID.
    if (auto hit = cache_.getCache(key)) {
      SetID(*hit, h->id);
      return {Decision::kReply, std::move(*hit), ""};
    }
  }
  if (!WellFormed(query)) return {Decision::kReply, FailureReply(query, 1), ""};
  return {Decision::kForward, "", std::move(key)};
}

std::string Handler::forwardOrFail(std::string_view query, const std::string& key,
                                   int stopFd) const {
  if (upstream_) {
    auto reply = Exchange(query, *upstream_, kUpstreamLimit, stopFd);
    if (reply) {
      // Stored only when any client asking this question may have it. A truncated answer is only
      // good for telling this client to retry over TCP; stored, it would be served to that very
      // retry.
      if (!key.empty()) {
        if (const auto asked = FirstQuestion(query); asked && StorableReply(*reply, *asked)) {
          cache_.setCache(key, *reply);
        }
      }
      return std::move(*reply);
    }
  }
  return FailureReply(query, 2);
}

}  // namespace vesk::dns
