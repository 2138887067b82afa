// The network file format and the pure parts of subnet choice and naming.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "network/manager.h"
#include "network/net.h"
#include "network/subnet.h"

namespace vesk::network {
namespace {

// A record with every string field set and the optional maps left absent, so encoding shows null
// for them.
Net Sample() {
  Net n;
  n.name = "vesk0";
  n.id = "vesk-net-1700000000000000001";
  n.type = "bridge";
  n.driver = "bridge";
  n.subnet = "10.20.1.0/24";
  n.gateway = "10.20.1.1";
  return n;
}

// The encoding uses a fixed key order, two-space indent and no trailing newline. An unset created
// prints as the zero time, and unset maps print as null.
TEST(NetFileTest, FreshRecordLayout) {
  EXPECT_EQ(EncodeNet(Sample()), R"({
  "name": "vesk0",
  "id": "vesk-net-1700000000000000001",
  "type": "bridge",
  "driver": "bridge",
  "created": "0001-01-01T00:00:00Z",
  "subnet": "10.20.1.0/24",
  "gateway": "10.20.1.1",
  "ip_range": "",
  "containers": null,
  "options": null,
  "labels": null,
  "internal": false
})");
}

// emplace makes containers present. Entries are encoded sorted by key, so a-1 comes before b-2
// whatever the insertion order. Each entry keeps id, name, ip order, including an empty name.
TEST(NetFileTest, ContainersSortedAndEmptiedMapStaysAnObject) {
  Net n = Sample();
  n.containers.emplace();
  (*n.containers)["b-2"] = {"b-2", "web", "10.20.1.3"};
  (*n.containers)["a-1"] = {"a-1", "", "10.20.1.2"};
  const std::string text = EncodeNet(n);
  EXPECT_THAT(text, ::testing::HasSubstr(R"(  "containers": {
    "a-1": {
      "id": "a-1",
      "name": "",
      "ip": "10.20.1.2"
    },
    "b-2": {
      "id": "b-2",
      "name": "web",
      "ip": "10.20.1.3"
    }
  },
  "options": null,)"));
  EXPECT_EQ(DecodeNet(text)->containers, n.containers);

  // A present but emptied map encodes as {} rather than null. A decode-then-encode round trip
  // gives the same text, so empty and absent stay distinct.
  n.containers->clear();
  EXPECT_THAT(EncodeNet(n), ::testing::HasSubstr(R"("containers": {},)"));
  EXPECT_EQ(EncodeNet(DecodeNet(EncodeNet(n)).value()), EncodeNet(n));
}

TEST(NetFileTest, ValuesNeverSetHereSurviveAReSave) {
  // The input has an upper-case ID key, a fraction with trailing zeros, options set and an unknown
  // key, extra.
  const std::string text = R"({"name":"dev","ID":"x","created":"2024-05-01T10:00:00.120000+02:00",
    "subnet":"10.20.2.0/24","gateway":"10.20.2.1","ip_range":"10.20.2.128/25",
    "containers":{},"options":{"mtu":"9000"},"labels":{},"internal":true,"extra":[1,2]})";
  auto n = DecodeNet(text);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->id, "x");  // keys match regardless of letter case
  // Re-encoding keeps every decoded field and trims .120000 to .12 with the offset kept. type and
  // driver stay empty, and the unknown key is dropped.
  EXPECT_EQ(EncodeNet(*n), R"({
  "name": "dev",
  "id": "x",
  "type": "",
  "driver": "",
  "created": "2024-05-01T10:00:00.12+02:00",
  "subnet": "10.20.2.0/24",
  "gateway": "10.20.2.1",
  "ip_range": "10.20.2.128/25",
  "containers": {},
  "options": {
    "mtu": "9000"
  },
  "labels": {},
  "internal": true
})");
}

TEST(NetFileTest, DecodeFailures) {
  // Each input must fail to decode: a number for a string, an array for a map, a wrong type inside
  // a container entry, a string for a bool, a time that is not a timestamp, a time with a space
  // instead of T, and truncated JSON.
  for (const char* bad : {
           R"({"name": 5})",
           R"({"containers": []})",
           R"({"containers": {"a": {"ip": 1}}})",
           R"({"internal": "yes"})",
           R"({"created": "yesterday"})",
           R"({"created": "2024-05-01 10:00:00Z"})",
           R"({"name": "x")",
       }) {
    EXPECT_FALSE(DecodeNet(bad)) << bad;
  }
  // Missing keys stay at their zero values; null leaves them alone.
  auto n = DecodeNet(R"({"name": "x", "created": null, "containers": null})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->created, kZeroTime);
  EXPECT_FALSE(n->containers);
}

TEST(NetFileTest, TimeStamps) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.000000000Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.123456789-05:30", "2024-05-01T10:00:00.123456789-05:30"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  // CanonicalTime turns +00:00 into Z and drops an all-zero fraction. A nonzero fraction and a
  // non-UTC offset are kept as given, and the zero time passes through unchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalTime(c.in).value_or("FAIL"), c.out) << c.in;
  }
  // NowCreated must already be canonical. The pattern allows up to nine fraction digits, the last
  // one nonzero, and reparsing must return the same text.
  const std::string now = NowCreated();
  EXPECT_TRUE(std::regex_match(
      now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))")))
      << now;
  EXPECT_EQ(CanonicalTime(now).value_or("FAIL"), now);
}

TEST(SubnetTest, ParsePrefix) {
  const struct {
    const char* text;
    const char* error;  // nullptr: parses
  } cases[] = {
      {"10.20.1.7/24", nullptr},
      {"10.20.1.7/32", nullptr},
      {"fe80::1/64", nullptr},
      {"::ffff:10.20.1.0/120", nullptr},
      {"10.20.1.0/+24", nullptr},  // only the lenient form takes a sign
      {"10.20.1.0", "not a prefix: 10.20.1.0"},
      {"10.20.1/24", "bad ip 10.20.1"},
      {"10.20.1.0/33", "bad mask 33"},
      {"fe80::1/129", "bad mask 129"},
      {"10.20.1.0/x", "strconv.Atoi: parsing \"x\": invalid syntax"},
      {"", "not a prefix: "},
  };
  for (const auto& c : cases) {
    // Each failure carries its own message. These cover a missing slash, a short address, a mask
    // above 32 for IPv4 or 128 for IPv6, and a mask that is not a number. An empty string fails as
    // not a prefix.
    auto p = parsePrefix(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(p) << c.text << ": " << p.error().message();
    } else {
      ASSERT_FALSE(p) << c.text;
      EXPECT_EQ(p.error().message(), c.error);
    }
  }
}

TEST(SubnetTest, Overlaps) {
  const struct {
    const char* a;
    const char* b;
    bool overlap;
  } cases[] = {
      {"10.20.1.0/24", "10.20.1.7/32", true},
      {"10.20.1.0/24", "10.20.1.200/24", true},
      {"10.20.1.0/24", "10.0.0.0/8", true},
      {"10.20.1.0/24", "10.20.0.0/16", true},
      {"10.20.1.0/24", "10.20.2.0/24", false},
      {"10.20.1.0/24", "172.28.0.1/20", false},
      {"10.20.1.0/24", "0.0.0.0/0", true},
      {"10.20.1.0/24", "::/0", false},  // families never contain each other
      {"10.20.1.0/24", "::ffff:10.20.1.9/128", true},
      {"10.20.1.0/24", "", false},
      {"junk", "junk", true},
      {"10.20.1.0/24", "10.20.1.0/33", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overlapsCIDR(c.a, c.b), c.overlap) << c.a << " vs " << c.b;
    EXPECT_EQ(overlapsCIDR(c.b, c.a), c.overlap) << c.b << " vs " << c.a;
  }
}

TEST(SubnetTest, RouteFieldsAndFirstFree) {
  const std::string routes =
      "default via 192.168.1.1 dev eth0 \n"
      "10.20.1.0/24 dev vesk0 proto kernel scope link src 10.20.1.1 linkdown \n"
      "192.168.1.0/24 dev eth0 proto kernel scope link src 192.168.1.5\n"
      "10.20.1.7 dev wg0 scope link\n"
      "blackhole 10.20.4.4 \n"
      "10.20.5.5 via 192.168.1.1 dev eth0\n";
  // Each route line gives its destination. The default route gives nothing, a leading blackhole
  // type word is skipped, and bare addresses are widened to /32. Words after the destination are
  // ignored.
  EXPECT_EQ(routePrefixes(routes),
            (std::vector<std::string>{"10.20.1.0/24", "192.168.1.0/24", "10.20.1.7/32",
                                      "10.20.4.4/32", "10.20.5.5/32"}));

  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(firstFreeSubnet({}).value(), (Pair{"10.20.1.0/24", "10.20.1.1"}));
  EXPECT_EQ(firstFreeSubnet({"10.20.1.7/32", "", "10.20.3.0/24"}).value(),
            (Pair{"10.20.2.0/24", "10.20.2.1"}));
  std::vector<std::string> all;
  // Blocking 1 through 253 leaves 254 as the last candidate. A /8 or /16 covering all of them
  // gives the range error.
  for (int n = 1; n <= 253; ++n)
    all.push_back(fmt::format("10.20.{}.0/24", n));
  EXPECT_EQ(firstFreeSubnet(all).value(), (Pair{"10.20.254.0/24", "10.20.254.1"}));
  for (const auto& used :
       {std::vector<std::string>{"10.0.0.0/8"}, std::vector<std::string>{"10.20.0.0/16"}}) {
    EXPECT_EQ(firstFreeSubnet(used).error().message(),
              "no free subnet found in range 10.20.1.0/24 - 10.20.254.0/24");
  }
}

TEST(NamingTest, NetworkNames) {
  // Valid names start with a letter and use letters, digits, underscore and hyphen, with up to
  // fifteen bytes.
  for (const char* good : {"a", "net_1-x", "dev", "abcdefghijklmno", "Z9"}) {
    EXPECT_TRUE(validNetworkName(good)) << good;
  }
  const struct {
    std::string name;
    const char* message;
  } bad[] = {
      {"1net", "network name \"1net\" is not a valid interface name"},
      {"-x", "network name \"-x\" is not a valid interface name"},
      {"", "network name \"\" is not a valid interface name"},
      {"abcdefghijklmnop", "network name \"abcdefghijklmnop\" is not a valid interface name"},
      {"caf\xc3\xa9", "network name \"café\" is not a valid interface name"},
      {"a b", "network name \"a b\" is not a valid interface name"},
      {"a/b", "network name \"a/b\" is not a valid interface name"},
      {"a\n", "network name \"a\\n\" is not a valid interface name"},
  };
  for (const auto& b : bad) {
    auto r = validNetworkName(b.name);
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(r.error().message(), b.message);
  }
}

TEST(NamingTest, PairNamesAndIDs) {
  // The pair's link names are fixed for a given network name. The two differ only in their first
  // letter.
  EXPECT_EQ(bridgeLinkNames("dev"),
            (std::pair<std::string, std::string>{"aef260e9a", "bef260e9a"}));
  // IDs are vesk-net- followed by exactly nineteen digits.
  EXPECT_TRUE(std::regex_match(generateID(), std::regex(R"(vesk-net-\d{19})")));
}

}  // namespace
}  // namespace vesk::network
