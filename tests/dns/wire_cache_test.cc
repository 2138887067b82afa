// The question parser that keys the cache, the cache itself and upstream addresses.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "dns/cache.h"
#include "dns/dns_client.h"
#include "dns/upstream.h"
#include "dns/wire.h"

namespace vesk::dns {
namespace {

TEST(WireTest, QuestionKeys) {
  const struct {
    std::string query;
    const char* key;  // nullptr: no usable question
  } cases[] = {
      {dnstest::Query(1, "db.vesk0", 1), "db.vesk0.:1"},
      {dnstest::Query(1, "Web.Vesk0", 28), "Web.Vesk0.:28"},  // letter case as received
      {dnstest::Query(1, "", 2), ".:2"},
      {dnstest::Query(1, std::string("a b\\c") + "\x01", 1), "a\\ b\\\\c\\001.:1"},
      {dnstest::Query(1, "web", 1, 0x0100, 0), nullptr},
      {dnstest::Query(1, "web", 1).substr(0, 17), nullptr},  // cut inside the type
      {"short", nullptr},
  };
  for (const auto& c : cases) {
    auto q = FirstQuestion(c.query);
    if (c.key == nullptr) {
      EXPECT_FALSE(q) << c.query;
    } else {
      ASSERT_TRUE(q) << c.key;
      EXPECT_EQ(CacheKey(*q), c.key);
    }
  }

  // A compressed question name that points back into the message is followed; one that points
  // at itself or forward is refused.
  std::string m = dnstest::Query(7, "web", 1);
  std::string pointer = m.substr(0, 12) +
                        std::string(
                            "\x03"
                            "web\x00",
                            5) +
                        "\xc0\x0c" + std::string("\x00\x01\x00\x01", 4);
  pointer[5] = 1;
  auto q = FirstQuestion(pointer);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name, "web.");
  std::string loop = m.substr(0, 12) + "\xc0\x0c" + std::string("\x00\x01\x00\x01", 4);
  EXPECT_FALSE(FirstQuestion(loop));

  auto h = ParseHeader(dnstest::Query(0xbeef, "x", 1, 0x0110));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->id, 0xbeef);
  EXPECT_FALSE(h->qr);
  EXPECT_TRUE(h->rd);
  EXPECT_TRUE(h->cd);
  SetID(m, 0x1234);
  EXPECT_EQ(ParseHeader(m)->id, 0x1234);
}

TEST(WireTest, FramingAndLocalAnswers) {
  const std::string q = dnstest::Query(0x0102, "web.vesk0", 1, 0x0110);
  EXPECT_TRUE(WellFormed(q));
  EXPECT_FALSE(WellFormed(q.substr(0, q.size() - 1)));
  std::string extra = q;
  extra[11] = 1;  // claims an additional record that is not there
  EXPECT_FALSE(WellFormed(extra));
  // An OPT record (root name, type 41, payload 1232, no data) is framed correctly.
  extra += std::string("\x00\x00\x29\x04\xd0\x00\x00\x00\x00\x00\x00", 11);
  EXPECT_TRUE(WellFormed(extra));

  const auto question = FirstQuestion(q).value();
  const unsigned char ip[4] = {10, 20, 1, 3};
  auto reply = dnstest::Read(AReply(*ParseHeader(q), question, ip));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 0x0102);
  EXPECT_TRUE(reply->qr);
  EXPECT_TRUE(reply->rd);
  EXPECT_EQ(reply->rcode, 0);
  EXPECT_EQ(reply->question, std::vector<std::string>{"web.vesk0. IN A"});
  EXPECT_EQ(reply->answers, std::vector<std::string>{"web.vesk0. 3600 IN A 10.20.1.3"});
  // Outside a standard query the RD and CD flags are not copied.
  const std::string notify = dnstest::Query(0x0103, "web", 1, 0x2110);
  auto other = dnstest::Read(AReply(*ParseHeader(notify), FirstQuestion(notify).value(), ip));
  EXPECT_FALSE(other->rd);
}

class FakeClock {
 public:
  Cache::Clock::time_point now() const { return t; }
  void advance(std::chrono::seconds s) { t += s; }
  Cache::Clock::time_point t{};
};

TEST(CacheTest, EntriesLiveForTheirLifetime) {
  FakeClock clock;
  Cache cache(std::chrono::seconds(30), 100, [&clock] { return clock.now(); });
  EXPECT_FALSE(cache.getCache("web.:1"));
  cache.setCache("web.:1", "one");
  clock.advance(std::chrono::seconds(30));
  EXPECT_EQ(cache.getCache("web.:1").value_or(""), "one");  // not after its expiry: still there
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(cache.getCache("web.:1"));
  EXPECT_EQ(cache.size(), 0U);

  cache.setCache("web.:1", "one");
  clock.advance(std::chrono::seconds(20));
  cache.setCache("web.:1", "two");  // replaces and restarts the lifetime
  clock.advance(std::chrono::seconds(20));
  EXPECT_EQ(cache.getCache("web.:1").value_or(""), "two");
  cache.deleteCache("web.:1");
  EXPECT_FALSE(cache.getCache("web.:1"));
}

TEST(CacheTest, FullCacheDropsTheOldestFirst) {
  FakeClock clock;
  Cache cache(std::chrono::seconds(30), 3, [&clock] { return clock.now(); });
  cache.setCache("a", "A");
  clock.advance(std::chrono::seconds(10));
  cache.setCache("b", "B");
  cache.setCache("c", "C");
  cache.setCache("a", "A2");  // refreshed: now the youngest
  cache.setCache("d", "D");   // full: b goes
  EXPECT_EQ(cache.size(), 3U);
  EXPECT_FALSE(cache.getCache("b"));
  EXPECT_EQ(cache.getCache("a").value_or(""), "A2");
  // Endless distinct names never grow it past its bound.
  for (int i = 0; i < 1000; ++i)
    cache.setCache("n" + std::to_string(i), "x");
  EXPECT_EQ(cache.size(), 3U);
  EXPECT_EQ(cache.getCache("n999").value_or(""), "x");
}

// A miss is told from per-slot key counts; with a small cache many keys share a slot, so a count
// that went wrong with one store, eviction, expiry or removal hides another key that is stored.
TEST(CacheTest, EveryStoredKeyIsFoundWhateverLeftItsSlot) {
  FakeClock clock;
  Cache cache(std::chrono::seconds(30), 5, [&clock] { return clock.now(); });
  std::map<std::string, std::string> stored;  // what the cache holds, oldest store first by age
  std::vector<std::string> age;
  const auto store = [&](const std::string& key) {
    cache.setCache(key, "v" + key);
    std::erase(age, key);
    age.push_back(key);
    stored[key] = "v" + key;
    if (age.size() > 5) {
      stored.erase(age.front());
      age.erase(age.begin());
    }
  };
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 4; ++i)
      store("k" + std::to_string((round * 7 + i * 3) % 23));
    if (round % 5 == 0 && !age.empty()) {
      cache.deleteCache(age.back());
      stored.erase(age.back());
      age.pop_back();
    }
    if (round % 9 == 0) {  // everything expires; each is dropped when next asked for
      clock.advance(std::chrono::seconds(31));
      stored.clear();
      age.clear();
    }
    for (int k = 0; k < 23; ++k) {
      const std::string key = "k" + std::to_string(k);
      const auto it = stored.find(key);
      EXPECT_EQ(cache.getCache(key),
                it == stored.end() ? std::nullopt : std::optional<std::string>(it->second))
          << key << " in round " << round;
    }
  }
}

TEST(UpstreamTest, Endpoints) {
  EXPECT_EQ(ParseEndpoint("127.0.0.1:5353")->text, "127.0.0.1:5353");
  EXPECT_EQ(ParseEndpoint("[::1]:53")->addr.ss_family, AF_INET6);
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "localhost:53", ":53"}) {
    EXPECT_FALSE(ParseEndpoint(bad)) << bad;
  }
  unsetenv("VESK_DNS_UPSTREAM");
  EXPECT_EQ(UpstreamAddress(), "8.8.8.8:53");
  setenv("VESK_DNS_UPSTREAM", "127.0.0.9:53", 1);
  EXPECT_EQ(UpstreamAddress(), "127.0.0.9:53");
}

}  // namespace
}  // namespace vesk::dns
