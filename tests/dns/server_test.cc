// The DNS server on a loopback address of the sandbox's own namespace, with a fake upstream on
// another: real UDP and TCP clients, the cache, forwarding, failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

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
      std::lock_guard lock(mu);
      ++lookups[name];
      if (name == "web.vesk0" || name == "web") return "10.20.1.3";
      return std::nullopt;
    });
    ASSERT_TRUE(server->Start());
    ASSERT_TRUE(server->IsRunning());
  }
  int Lookups(const std::string& name) {
    std::lock_guard lock(mu);
    return lookups[name];
  }

  std::shared_ptr<DNS> server;
  std::mutex mu;
  std::map<std::string, int> lookups;
};

TEST_F(DNSServerTest, ContainerNameAnsweredThenServedFromCacheWithEachQuerysID) {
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
  EXPECT_EQ(Lookups("web.vesk0"), 1);
  EXPECT_EQ(upstream.queries(), 0);
  EXPECT_EQ(server->cache().size(), 1U);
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
  EXPECT_EQ(Lookups("web.vesk0"), 1);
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
