// The DNS server on a loopback address of the sandbox's own namespace, with a fake upstream on
// another: real UDP and TCP clients, the cache, forwarding, failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <set>

#include "dns/dns.h"
#include "dns/dns_client.h"
#include "util/process.h"

namespace vesk::dns {
namespace {

using dnstest::AskTCP;
using dnstest::AskUDP;
using dnstest::Query;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::uint16_t kA = 1;
constexpr std::uint16_t kAAAA = 28;
const char* kServer = "127.0.0.1";
const char* kUpstream = "127.0.0.2";

class DNSServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
    setenv("VESK_DNS_UPSTREAM", "127.0.0.2:53", 1);
  }
  void Serve() {
    server = NewDNS("127.0.0.1:53", [this](const std::string& name) -> std::optional<std::string> {
      {
        std::lock_guard lock(mu);
        ++lookups[name];
      }
      if (hold) hold(name);
      if ((name == "web.vesk0" || name == "web") && webRuns) return "10.20.1.3";
      return std::nullopt;
    });
    ASSERT_TRUE(server->Start());
    ASSERT_TRUE(server->IsRunning());
  }
  int Lookups(const std::string& name) {
    std::lock_guard lock(mu);
    return lookups[name];
  }

  std::function<void(const std::string&)> hold;  // called in every lookup once it is counted
  std::atomic<bool> webRuns{true};               // the network record lists web
  std::mutex mu;
  std::map<std::string, int> lookups;
  // Declared last, so destroyed first: its threads are gone before the resolver's state goes.
  std::shared_ptr<DNS> server;
};

TEST_F(DNSServerTest, ContainerNameAnsweredFromTheRecordEveryTimeWithEachQuerysID) {
  dnstest::FakeUpstream upstream(kUpstream, 53, false);
  Serve();
  auto first = dnstest::Read(AskUDP(kServer, Query(0x1234, "web.vesk0", kA)).value());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 0x1234);
  EXPECT_TRUE(first->qr);
  EXPECT_TRUE(first->rd);
  EXPECT_EQ(first->rcode, 0);
  EXPECT_THAT(first->question, ElementsAre("web.vesk0. IN A"));
  EXPECT_THAT(first->answers, ElementsAre("web.vesk0. 3600 IN A 10.20.1.3"));

  auto second = dnstest::Read(AskUDP(kServer, Query(0x4321, "web.vesk0", kA)).value());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, 0x4321);
  EXPECT_THAT(second->answers, ElementsAre("web.vesk0. 3600 IN A 10.20.1.3"));
  // Not kept in the cache: the record is asked again, and stays the only source of the answer.
  EXPECT_EQ(Lookups("web.vesk0"), 2);
  EXPECT_EQ(upstream.queries(), 0);
  EXPECT_EQ(server->cache().size(), 0U);
}

TEST_F(DNSServerTest, AStoppedContainersNameStopsResolvingAtOnce) {
  dnstest::FakeUpstream upstream(kUpstream, 53, false);
  ASSERT_TRUE(upstream.bound());
  Serve();
  ASSERT_TRUE(dnstest::WaitTCP(kServer));
  for (const char* name : {"web", "web.vesk0"}) {
    auto up = dnstest::Read(AskUDP(kServer, Query(0x0c01, name, kA)).value());
    EXPECT_EQ(up->answers.size(), 1U) << name;
  }
  webRuns = false;  // the container stopped: its record no longer lists it
  for (const char* name : {"web", "web.vesk0"}) {
    auto udp = dnstest::Read(AskUDP(kServer, Query(0x0c02, name, kA)).value());
    EXPECT_EQ(udp->rcode, 3) << name;
    EXPECT_TRUE(udp->answers.empty()) << name;
    auto tcp = AskTCP(kServer, {Query(0x0c03, name, kA)});
    ASSERT_EQ(tcp.size(), 1U);
    EXPECT_TRUE(dnstest::Read(tcp[0])->answers.empty()) << name;
  }
  // Started again, it is found at once, although the upstream's NXDOMAIN for its name is kept.
  EXPECT_GE(server->cache().size(), 1U);
  webRuns = true;
  auto again = dnstest::Read(AskUDP(kServer, Query(0x0c04, "web", kA)).value());
  EXPECT_THAT(again->answers, ElementsAre("web. 3600 IN A 10.20.1.3"));
}

TEST_F(DNSServerTest, OtherTypesAndUnknownNamesGoUpstreamAndAreCached) {
  dnstest::FakeUpstream upstream(kUpstream, 53, false);
  ASSERT_TRUE(upstream.bound());
  Serve();
  // AAAA of a container name is not ours to answer.
  const std::string aaaa = AskUDP(kServer, Query(0x0101, "web.vesk0", kAAAA)).value();
  EXPECT_EQ(upstream.queries(), 1);
  EXPECT_EQ(aaaa, upstream.last_reply());  // relayed unchanged
  EXPECT_EQ(Lookups("web.vesk0"), 0);

  const std::string unknown = AskUDP(kServer, Query(0x0202, "example.org", kA)).value();
  EXPECT_EQ(upstream.queries(), 2);
  EXPECT_EQ(dnstest::Read(unknown)->rcode, 3);
  EXPECT_EQ(dnstest::Read(unknown)->id, 0x0202);

  // Within the lifetime an identical A query is answered without asking upstream again.
  auto again = dnstest::Read(AskUDP(kServer, Query(0x0303, "example.org", kA)).value());
  EXPECT_EQ(again->id, 0x0303);
  EXPECT_EQ(again->rcode, 3);
  EXPECT_EQ(upstream.queries(), 2);
  // Only A lookups consult the cache, though every upstream reply is stored.
  (void)AskUDP(kServer, Query(0x0404, "web.vesk0", kAAAA)).value();
  EXPECT_EQ(upstream.queries(), 3);
}

TEST_F(DNSServerTest, UnreachableOrSilentUpstreamGivesServerFailure) {
  Serve();
  // Nothing listens upstream: the failure comes back at once.
  auto refused = dnstest::Read(AskUDP(kServer, Query(0x0505, "nothing.here", kA)).value());
  EXPECT_EQ(refused->rcode, 2);
  EXPECT_EQ(refused->id, 0x0505);
  EXPECT_THAT(refused->question, ElementsAre("nothing.here. IN A"));

  // An upstream that never answers is given up after five seconds.
  dnstest::FakeUpstream silent(kUpstream, 53, true);
  const auto start = std::chrono::steady_clock::now();
  auto reply = AskUDP(kServer, Query(0x0606, "silent.here", kA), std::chrono::seconds(8));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reply) << "no answer at all";
  EXPECT_EQ(dnstest::Read(*reply)->rcode, 2);
  EXPECT_EQ(dnstest::Read(*reply)->id, 0x0606);
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_EQ(silent.queries(), 1);
}

TEST_F(DNSServerTest, MalformedQueries) {
  Serve();
  auto none = dnstest::Read(AskUDP(kServer, Query(0x0707, "", kA, 0x0100, 0)).value());
  EXPECT_EQ(none->rcode, 1);
  EXPECT_EQ(none->id, 0x0707);
  EXPECT_TRUE(none->question.empty());

  const std::string cut = Query(0x0808, "web.vesk0", kA).substr(0, 20);
  auto broken = dnstest::Read(AskUDP(kServer, cut).value());
  EXPECT_EQ(broken->rcode, 1);
  EXPECT_EQ(broken->id, 0x0808);

  // A response is never answered, nor is a message too short to carry an ID.
  EXPECT_FALSE(
      AskUDP(kServer, Query(0x0909, "web.vesk0", kA, 0x8100), std::chrono::milliseconds(300)));
  EXPECT_FALSE(AskUDP(kServer, "abc", std::chrono::milliseconds(300)));
  // The server is still there.
  EXPECT_TRUE(AskUDP(kServer, Query(0x0a0a, "web", kA)));
}

TEST_F(DNSServerTest, TCPAsWellAsUDP) {
  dnstest::FakeUpstream upstream(kUpstream, 53, false);
  Serve();
  ASSERT_TRUE(dnstest::WaitTCP(kServer));
  auto replies = AskTCP(kServer, {Query(0x1111, "web.vesk0", kA), Query(0x2222, "web.vesk0", kA),
                                  Query(0x3333, "example.org", kAAAA)});
  ASSERT_EQ(replies.size(), 3U);
  EXPECT_EQ(dnstest::Read(replies[0])->id, 0x1111);
  EXPECT_THAT(dnstest::Read(replies[0])->answers, ElementsAre("web.vesk0. 3600 IN A 10.20.1.3"));
  EXPECT_EQ(dnstest::Read(replies[1])->id, 0x2222);
  EXPECT_EQ(Lookups("web.vesk0"), 2);
  EXPECT_EQ(replies[2], upstream.last_reply());
}

TEST_F(DNSServerTest, RealClient) {
  Serve();
  ASSERT_TRUE(dnstest::WaitTCP(kServer));
  for (const bool tcp : {false, true}) {
    std::vector<std::string> argv = {"drill"};
    if (tcp) argv.push_back("-t");
    argv.insert(argv.end(), {"@127.0.0.1", "web.vesk0.", "A"});
    auto out = process::Output(argv);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_THAT(*out, HasSubstr("rcode: NOERROR"));
    EXPECT_THAT(*out, HasSubstr("web.vesk0.\t3600\tIN\tA\t10.20.1.3"));
  }
}

TEST_F(DNSServerTest, ConcurrentClientsEachGetTheirOwnAnswer) {
  dnstest::FakeUpstream upstream(kUpstream, 53, false);
  Serve();
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([t, &good] {
      for (int i = 0; i < 50; ++i) {
        const auto id = static_cast<std::uint16_t>(t * 1000 + i);
        const std::string name = i % 2 == 0 ? "web" : fmt::format("n{}-{}.example", t, i);
        auto r = AskUDP(kServer, Query(id, name, kA));
        if (r && dnstest::Read(*r) && dnstest::Read(*r)->id == id) ++good;
      }
    });
  }
  for (auto& c : clients)
    c.join();
  EXPECT_EQ(good.load(), 200);
}

TEST_F(DNSServerTest, DatagramsWaitingTogetherEachGetTheirOwnReply) {
  // The receiver is held inside a lookup while four clients queue more datagrams than it takes
  // at once, of every kind: answered names, a malformed query, a response and an empty datagram
  // (neither answered), a forward. Each client gets the replies to its own queries, each once.
  dnstest::FakeUpstream upstream(kUpstream, 53, false);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  hold = [released](const std::string& name) {
    if (name == "hold") released.wait();
  };
  Serve();
  const auto client = [] {
    Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in to = dnstest::Addr(kServer, 53);
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    return fd;
  };
  const auto send_one = [](const Fd& fd, const std::string& m) {
    EXPECT_EQ(send(fd.get(), m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
  };
  Fd holder = client();
  send_one(holder, Query(1, "hold", kA));
  for (int i = 0; i < 500 && Lookups("hold") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Lookups("hold"), 1);

  std::vector<Fd> clients;
  std::vector<std::multiset<std::uint16_t>> expected(4);
  for (std::size_t c = 0; c < 4; ++c) {
    clients.push_back(client());
    for (unsigned i = 0; i < 10; ++i) {
      const auto id = static_cast<std::uint16_t>(100 * (c + 1) + i);
      switch (i) {
        case 1:
          send_one(clients[c], Query(id, "web.vesk0", kA).substr(0, 20));
          break;
        case 3:
          send_one(clients[c], Query(id, "web", kA, 0x8100));
          continue;
        case 5:
          send_one(clients[c], "");
          continue;
        case 7:
          send_one(clients[c], Query(id, fmt::format("n{}.example", c), kA));
          break;
        default:
          send_one(clients[c], Query(id, i % 2 == 0 ? "web" : "web.vesk0", kA));
      }
      expected[c].insert(id);
    }
  }
  release.set_value();

  const auto replies = [](const Fd& fd, std::size_t want) {
    std::multiset<std::uint16_t> ids;
    std::string buf(65535, '\0');
    // Past the replies it waits for, a little longer: nothing more may come.
    for (auto limit = 5000; ids.size() <= want;) {
      pollfd p{fd.get(), POLLIN, 0};
      if (poll(&p, 1, ids.size() == want ? 300 : limit) <= 0) break;
      const ssize_t n = recv(fd.get(), buf.data(), buf.size(), 0);
      if (n <= 0) break;
      const auto r = dnstest::Read(buf.substr(0, static_cast<std::size_t>(n)));
      ids.insert(r ? r->id : 0);
    }
    return ids;
  };
  EXPECT_THAT(replies(holder, 1), ElementsAre(1));
  for (std::size_t c = 0; c < 4; ++c)
    EXPECT_EQ(replies(clients[c], expected[c].size()), expected[c]) << "client " << c;
}

// A TCP connection to the server from a chosen local address.
Fd ConnectTCP(const std::string& from) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in local = dnstest::Addr(from, 0);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return Fd();
  const sockaddr_in to = dnstest::Addr(kServer, 53);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return Fd();
  return fd;
}

// One framed query over the connection and its reply; empty when none comes within 5 s.
std::string AskOver(const Fd& fd, const std::string& q) {
  std::string framed = {static_cast<char>(q.size() >> 8), static_cast<char>(q.size() & 0xff)};
  framed += q;
  if (send(fd.get(), framed.data(), framed.size(), MSG_NOSIGNAL) < 0) return "";
  std::string got;
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return "";
    char buf[4096];
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n <= 0) return "";
    got.append(buf, static_cast<std::size_t>(n));
    if (got.size() >= 2) {
      const std::size_t len = static_cast<std::size_t>(static_cast<unsigned char>(got[0])) << 8 |
                              static_cast<unsigned char>(got[1]);
      if (got.size() >= 2 + len) return got.substr(2, len);
    }
  }
}

TEST_F(DNSServerTest, TricklingTCPClientsNeitherKeepTheirConnectionNorShutOthersOut) {
  Serve();
  ASSERT_TRUE(dnstest::WaitTCP(kServer));
  // 260 connections from one address, each stuck in the middle of a message.
  std::vector<Fd> tricklers;
  for (int i = 0; i < 260; ++i) {
    tricklers.push_back(ConnectTCP("127.0.0.1"));
    ASSERT_TRUE(tricklers.back().valid()) << i;
    ASSERT_EQ(send(tricklers.back().get(), "\0", 1, MSG_NOSIGNAL), 1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Fd other = ConnectTCP("127.0.0.3");
  ASSERT_TRUE(other.valid());
  auto answer = dnstest::Read(AskOver(other, Query(0x7777, "web.vesk0", kA)));
  ASSERT_TRUE(answer) << "another client is shut out of TCP";
  EXPECT_EQ(answer->id, 0x7777);
  EXPECT_THAT(answer->answers, ElementsAre("web.vesk0. 3600 IN A 10.20.1.3"));
  tricklers.clear();

  // A byte every two seconds does not make a message: the server gives up on it.
  const Fd slow = ConnectTCP("127.0.0.4");
  ASSERT_TRUE(slow.valid());
  const std::string q = Query(0x0102, "web.vesk0", kA);
  std::string framed = {static_cast<char>(q.size() >> 8), static_cast<char>(q.size() & 0xff)};
  framed += q;
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (std::size_t sent = 0; sent < framed.size() && !closed; ++sent) {
    if (send(slow.get(), framed.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
    pollfd p{slow.get(), POLLIN, 0};
    if (poll(&p, 1, 2000) > 0) {
      char c;
      closed = read(slow.get(), &c, 1) <= 0;
    }
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(14)) break;
  }
  EXPECT_TRUE(closed) << "a trickling connection is kept";
}

// An upstream on ip:53 that answers each query with what `reply` makes of it.
class ScriptedUpstream {
 public:
  ScriptedUpstream(const std::string& ip, std::function<std::string(const std::string&)> reply)
      : reply_(std::move(reply)) {
    fd_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in at = dnstest::Addr(ip, 53);
    bound_ = bind(fd_.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    thread_ = std::thread([this] {
      std::string buf(65535, '\0');
      while (!done_) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd_.get(), buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 12) continue;
        ++queries_;
        const std::string out = reply_(buf.substr(0, static_cast<std::size_t>(n)));
        sendto(fd_.get(), out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~ScriptedUpstream() {
    done_ = true;
    thread_.join();
  }
  bool bound() const { return bound_; }
  int queries() const { return queries_.load(); }

 private:
  std::function<std::string(const std::string&)> reply_;
  Fd fd_;
  bool bound_ = false;
  std::atomic<bool> done_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// The query with an EDNS record announcing this UDP payload size.
std::string WithEDNS(std::string q, std::uint16_t size) {
  q[11] = 1;  // one additional record
  q += std::string("\0\0\x29", 3);
  q += static_cast<char>(size >> 8);
  q += static_cast<char>(size & 0xff);
  q += std::string(6, '\0');  // extended flags and an empty rdata
  return q;
}

// A reply to the query's question: `answers` A records, or none and TC set.
std::string UpstreamReply(const std::string& query, int answers, bool truncated) {
  std::size_t end = 12;
  while (query[end] != 0)
    end += 1U + static_cast<unsigned char>(query[end]);
  end += 5;
  std::string r = query.substr(0, end);
  r[2] = static_cast<char>(0x81 | (truncated ? 0x02 : 0));  // QR, RD, TC
  r[3] = static_cast<char>(0x80);                           // RA
  r[6] = static_cast<char>(answers >> 8);
  r[7] = static_cast<char>(answers & 0xff);
  r[8] = r[9] = r[10] = r[11] = 0;
  for (int i = 0; i < answers; ++i) {
    r += std::string("\xc0\x0c\0\x01\0\x01\0\0\0\x3c\0\x04\x0a\0\0", 15);
    r += static_cast<char>(i + 1);
  }
  return r;
}

TEST_F(DNSServerTest, TruncationIsNeverCachedAndOversizedUDPAnswersAreTruncated) {
  ScriptedUpstream upstream(kUpstream, [](const std::string& q) {
    const bool tc = q.find("\x02tc") != std::string::npos;
    return UpstreamReply(q, tc ? 0 : 40, tc);
  });
  ASSERT_TRUE(upstream.bound());
  Serve();
  ASSERT_TRUE(dnstest::WaitTCP(kServer));

  // 40 records make a 700-byte answer: a client without EDNS gets it cut, with TC, over UDP.
  const std::string plain = AskUDP(kServer, Query(0x0a01, "big.example", kA)).value_or("");
  ASSERT_GE(plain.size(), 12U);
  EXPECT_LE(plain.size(), 512U);
  EXPECT_NE(plain[2] & 0x02, 0) << "TC must be set";
  EXPECT_EQ(dnstest::Read(plain)->id, 0x0a01);
  EXPECT_THAT(dnstest::Read(plain)->question, ElementsAre("big.example. IN A"));
  // Its retry over TCP, and a client announcing a large enough UDP size, get all of it.
  auto tcp = AskTCP(kServer, {Query(0x0a02, "big.example", kA)});
  ASSERT_EQ(tcp.size(), 1U);
  EXPECT_EQ(dnstest::Read(tcp[0])->answers.size(), 40U);
  const std::string edns =
      AskUDP(kServer, WithEDNS(Query(0x0a03, "big.example", kA), 4096)).value_or("");
  ASSERT_TRUE(dnstest::Read(edns));
  EXPECT_EQ(dnstest::Read(edns)->answers.size(), 40U);
  EXPECT_EQ(edns[2] & 0x02, 0);

  // A truncated upstream answer is passed on but not kept: the retry goes upstream again.
  const int before = upstream.queries();
  const std::string tc = AskUDP(kServer, Query(0x0b01, "tc.example", kA)).value_or("");
  ASSERT_GE(tc.size(), 12U);
  EXPECT_NE(tc[2] & 0x02, 0);
  ASSERT_EQ(AskTCP(kServer, {Query(0x0b02, "tc.example", kA)}).size(), 1U);
  EXPECT_EQ(upstream.queries(), before + 2);
}

// The upstream's answer to a query of one question: its ID, QR, its opcode and RD, RA, `rcode`,
// no records, and `question` (the query's own when empty).
std::string Answer(const std::string& query, int rcode, const std::string& question = "") {
  std::string r = query.substr(0, 12);
  r[2] = static_cast<char>(0x80 | (query[2] & 0x79));
  r[3] = static_cast<char>(0x80 | rcode);
  for (std::size_t at = 6; at < 12; ++at)
    r[at] = 0;
  if (question.empty()) return r + query.substr(12);
  r[4] = 0;
  r[5] = 1;
  return r + question;
}

// Whether the query is the form a stub resolver sends: opcode 0, RD, CD clear, one question of
// class IN (the last two bytes of a one-question query).
bool StandardForm(const std::string& q) {
  return (q[2] & 0x79) == 0x01 && (q[3] & 0x10) == 0 && q[4] == 0 && q[5] == 1 &&
         q.substr(q.size() - 2) == std::string("\0\x01", 2);
}

TEST_F(DNSServerTest, QueriesOfOtherFormsNeitherReadNorFillTheCache) {
  // Like a public resolver asked without recursion (or for another class, or an opcode it does
  // not serve), the upstream refuses anything but the standard form.
  ScriptedUpstream upstream(
      kUpstream, [](const std::string& q) { return Answer(q, StandardForm(q) ? 3 : 5); });
  ASSERT_TRUE(upstream.bound());
  Serve();
  struct Form {
    const char* what;
    std::uint16_t flags;
    std::uint16_t qdcount;
    std::uint16_t qclass;
  };
  const Form forms[] = {
      {"no recursion desired", 0x0000, 1, 1}, {"class CH", 0x0100, 1, 3},
      {"checking disabled", 0x0110, 1, 1},    {"two questions", 0x0100, 2, 1},
      {"opcode NOTIFY", 0x2100, 1, 1},
  };
  std::uint16_t id = 0x0d00;
  for (const Form& f : forms) {
    SCOPED_TRACE(f.what);
    const std::string name = fmt::format("f{}.example", id);
    const auto odd = [&] { return Query(++id, name, kA, f.flags, f.qdcount, f.qclass); };
    const auto standard = [&] { return Query(++id, name, kA); };
    const auto ask = [](const std::string& q) {
      return dnstest::Read(AskUDP(kServer, q).value_or(""));
    };
    const int before = upstream.queries();
    // The odd form's refusal is passed to its sender alone...
    auto refused = ask(odd());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->rcode, 5);
    // ...and the standard query after it goes upstream and gets the real answer, which is kept.
    auto first = ask(standard());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->rcode, 3);
    EXPECT_EQ(upstream.queries(), before + 2);
    EXPECT_EQ(ask(standard())->rcode, 3);
    EXPECT_EQ(upstream.queries(), before + 2);
    // The odd form is not answered from what the standard one left in the cache either.
    EXPECT_EQ(ask(odd())->rcode, 5);
    EXPECT_EQ(upstream.queries(), before + 3);
  }
}

TEST_F(DNSServerTest, OnlyNoErrorAndNXDomainAnswersToTheQuestionAskedAreKept) {
  // The first label of the name says how the upstream answers.
  ScriptedUpstream upstream(kUpstream, [](const std::string& q) {
    const std::string label = q.substr(13, static_cast<unsigned char>(q[12]));
    if (label == "noerror") return Answer(q, 0);
    if (label == "nxdomain") return Answer(q, 3);
    if (label == "servfail") return Answer(q, 2);
    if (label == "refused") return Answer(q, 5);
    if (label == "notimp") return Answer(q, 4);
    if (label == "othername") return Answer(q, 0, Query(0, "elsewhere.example", kA).substr(12));
    if (label == "othertype") return Answer(q, 0, Query(0, "othertype.example", kAAAA).substr(12));
    if (label == "otherclass") {
      return Answer(q, 0, Query(0, "otherclass.example", kA, 0x0100, 1, 3).substr(12));
    }
    if (label == "nocase") return Answer(q, 0, Query(0, "NOCASE.Example", kA).substr(12));
    if (label == "noquestion") return Answer(q, 0).substr(0, 12).replace(4, 2, "\0\0", 2);
    return std::string();
  });
  ASSERT_TRUE(upstream.bound());
  Serve();
  const std::pair<const char*, bool> cases[] = {
      {"noerror", true},     {"nxdomain", true},    {"nocase", true},     {"servfail", false},
      {"refused", false},    {"notimp", false},     {"othername", false}, {"othertype", false},
      {"otherclass", false}, {"noquestion", false},
  };
  std::uint16_t id = 0x0e00;
  for (const auto& [label, kept] : cases) {
    SCOPED_TRACE(label);
    const std::string name = fmt::format("{}.example", label);
    const int before = upstream.queries();
    ASSERT_TRUE(AskUDP(kServer, Query(++id, name, kA)));
    auto second = AskUDP(kServer, Query(++id, name, kA));
    ASSERT_TRUE(second);
    ASSERT_TRUE(dnstest::Read(*second));
    EXPECT_EQ(dnstest::Read(*second)->id, id);
    EXPECT_EQ(upstream.queries(), before + (kept ? 1 : 2));
  }
}

TEST_F(DNSServerTest, StopReleasesThePort) {
  Serve();
  ASSERT_TRUE(server->Stop());
  EXPECT_FALSE(server->IsRunning());
  EXPECT_FALSE(AskUDP(kServer, Query(1, "web", kA), std::chrono::milliseconds(300)));
  ASSERT_TRUE(server->Stop());  // twice is harmless
  auto next = NewDNS("127.0.0.1:53", nullptr);
  ASSERT_TRUE(next->Start());
  EXPECT_FALSE(server->Start());  // a stopped server is never restarted
}

}  // namespace
}  // namespace vesk::dns
