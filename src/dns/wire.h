// Just enough of the DNS wire format to key the cache and answer a cached query without a full
// parse: the header and the first question, and which queries and replies the cache may hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kClassIN = 1;

struct Header {
  std::uint16_t id = 0;
  bool qr = false;
  int opcode = 0;
  bool tc = false;
  bool rd = false;
  bool cd = false;
  int rcode = 0;
  std::uint16_t qdcount = 0;
};

struct Question {
  std::string name;  // presentation form with its trailing dot, letter case as received
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  std::string wireName;  // the name's labels as on the wire, uncompressed, with the root byte
};

/// The header of a message of at least 12 bytes.
std::optional<Header> ParseHeader(std::string_view msg);
/// The first question; nullopt when there is none or it is malformed.
std::optional<Question> FirstQuestion(std::string_view msg);
/// Whether every section of the message is framed correctly (names, record lengths), as a full
/// parse would require.
bool WellFormed(std::string_view msg);
/// The reply to a standard A query with one answer: the query's ID and opcode, RD and CD when
/// the opcode is 0, the question, and `<name> 3600 IN A <ipv4>` (four address bytes).
std::string AReply(const Header& h, const Question& q, const unsigned char (&ipv4)[4]);
/// The cache key "<name>:<type>", for example "db.vesk0.:1".
std::string CacheKey(const Question& q);
/// Whether answers to this query may be shared with other clients through the cache: a standard
/// query (opcode 0) asking for recursion, with checking left on, of one question of class IN.
/// Anything else (a query without recursion, of another class, a notify or an update) is
/// answered for its sender alone: what an upstream says to it is no answer to the common form.
bool Cacheable(const Header& h, const Question& q);
/// Whether the upstream's reply to a cacheable query may be stored for it: a whole response to a
/// standard query, NOERROR or NXDOMAIN, whose first question is the query's (the same name, in
/// any letter case, type and class).
bool StorableReply(std::string_view reply, const Question& asked);
/// Overwrites the message ID (the first two bytes).
void SetID(std::string& msg, std::uint16_t id);

/// The largest UDP reply the sender of this query takes: 512 bytes, or the payload size its EDNS
/// record announces (never less than 512).
std::size_t UDPReplyLimit(std::string_view query);
/// Whether the message has its TC (truncated) flag set.
bool Truncated(std::string_view msg);
/// The reply cut down to fit a UDP client: when longer than `limit`, only its header and question
/// section, every record count but the questions' zero and TC set, so the client asks again over
/// TCP. A reply that fits is returned unchanged.
std::string FitUDP(std::string reply, std::size_t limit);

}  // namespace vesk::dns
