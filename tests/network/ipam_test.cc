// Address allocation and release against the real network files and hosts files, including
// many concurrent requests on one network.
#include "network/ipam.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "hosts/hosts.h"
#include "network/sandbox.h"
#include "network/sync.h"
#include "util/files.h"

namespace vesk::network {
namespace {

using ::testing::HasSubstr;

// Every expected hosts file below is this text followed by one line per named container, so a test
// that expects no containers compares against it alone.
const std::string kBase(hosts::kBaseText);

// An unreadable hosts file becomes "MISSING", which lets a test tell a file never written apart
// from one holding only the base text.
std::string HostsOf(const std::string& network) {
  return files::Read(std::string(hosts::kHostsDir) + "/" + network + "/hosts").value_or("MISSING");
}

// Turns a nullptr table entry into an empty optional, so it compares directly with what
// ResolveContainer returns.
std::optional<std::string> OptIP(const char* ip) {
  return ip == nullptr ? std::nullopt : std::optional<std::string>(ip);
}

// Each test starts with a network manager and a saved record for vesk0 with gateway 10.20.1.1.
class IPAMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nettest::ExpectSandboxed();
    auto m = NewNetworkManager();
    ASSERT_TRUE(m) << m.error().message();
    mgr = *m;
    AddNetwork("vesk0", "10.20.1.1");
  }
  // Every network saved here gets the same id, and saving a name again replaces its record; the
  // "saved again" step further down relies on that.
  void AddNetwork(const std::string& name, const std::string& gateway) {
    Net n;
    n.name = name;
    n.id = "vesk-net-1";
    n.type = n.driver = "bridge";
    n.gateway = gateway;
    n.subnet = gateway.substr(0, gateway.rfind('.')) + ".0/24";
    ASSERT_TRUE(mgr.SaveConfig(n));
  }
  // Returns the raw JSON text, so checks can match exact formatting, including null versus an
  // empty map.
  std::string Record(const std::string& name = "vesk0") {
    return files::Read(std::string(kNetworksDir) + "/" + name + ".json").value();
  }
  NetManager mgr;
};

// The first container gets .2 because .1 is the gateway, and each allocation takes the lowest free
// host number.
TEST_F(IPAMTest, LowestFreeAddressFirst) {
  const IPAM ipam = NewIPAM(mgr);
  EXPECT_THAT(Record(), HasSubstr(R"("containers": null)"));
  EXPECT_EQ(ipam.AllocateIP("vesk0", "id-1", "web").value(), "10.20.1.2");
  EXPECT_EQ(ipam.AllocateIP("vesk0", "id-2", "db").value(), "10.20.1.3");
  EXPECT_THAT(Record(), HasSubstr(R"(  "containers": {
    "id-1": {
      "id": "id-1",
      "name": "web",
      "ip": "10.20.1.2"
    },
    "id-2": {
      "id": "id-2",
      "name": "db",
      "ip": "10.20.1.3"
    }
  },)"));
  // The hosts lines are compared in exact order, so any change in how lines are ordered fails
  // these checks.
  EXPECT_EQ(HostsOf("vesk0"), kBase + "10.20.1.3       db\n10.20.1.2       web\n");

  ASSERT_TRUE(ipam.ReleaseIP("vesk0", "id-1"));
  EXPECT_EQ(HostsOf("vesk0"), kBase + "10.20.1.3       db\n");
  // The .2 freed by id-1 is the lowest free address again, so it goes to the next request.
  EXPECT_EQ(ipam.AllocateIP("vesk0", "id-3", "api").value(), "10.20.1.2");

  // A container that asks again keeps its entry but gets a different address.
  EXPECT_EQ(ipam.AllocateIP("vesk0", "id-2", "db").value(), "10.20.1.4");
  // The old .3 is not offered back, because id-2's entry still holds it during the search. Once
  // the entry is overwritten, .3 is free and db keeps a single hosts line.
  EXPECT_EQ(HostsOf("vesk0"), kBase + "10.20.1.4       db\n10.20.1.2       api\n");

  ASSERT_TRUE(ipam.ReleaseIP("vesk0", "id-2"));
  ASSERT_TRUE(ipam.ReleaseIP("vesk0", "id-3"));
  // After releases the map is empty but present ("{}"), unlike the null of a record that never
  // held a container.
  EXPECT_THAT(Record(), HasSubstr(R"("containers": {},)"));
  EXPECT_EQ(HostsOf("vesk0"), kBase);
}

TEST_F(IPAMTest, UnnamedContainersGetNoHostsLine) {
  const IPAM ipam = NewIPAM(mgr);
  EXPECT_EQ(ipam.AllocateIP("vesk0", "id-1", "").value(), "10.20.1.2");
  // A container with an empty name gets an address but no hosts line, and no hosts file is created
  // at all.
  EXPECT_EQ(HostsOf("vesk0"), "MISSING");
  ASSERT_TRUE(ipam.ReleaseIP("vesk0", "id-1"));
  EXPECT_EQ(HostsOf("vesk0"), "MISSING");

  // Releasing an ID the record does not list still saves the record and succeeds.
  AddNetwork("dev", "10.20.2.1");
  ASSERT_TRUE(ipam.ReleaseIP("dev", "unknown"));
  // The map stays null, so releasing an unknown ID does not create an empty map.
  EXPECT_THAT(Record("dev"), HasSubstr(R"("containers": null)"));
}

TEST_F(IPAMTest, Failures) {
  const IPAM ipam = NewIPAM(mgr);
  EXPECT_TRUE(ipam.AllocateIP("nope", "id-1", "web").error().Is(ErrNetworkNotFound));
  EXPECT_TRUE(ipam.ReleaseIP("nope", "id-1").error().Is(ErrNetworkNotFound));
  // A name containing a path is not resolved to a file outside the networks directory; it is
  // simply not found.
  EXPECT_TRUE(ipam.AllocateIP("../networks/vesk0", "id-1", "web").error().Is(ErrNetworkNotFound));

  // Gateway "10.20.1" has only three parts, so allocation rejects it before searching for an
  // address.
  AddNetwork("short", "10.20.1");
  EXPECT_EQ(ipam.AllocateIP("short", "id-1", "web").error().message(), "invalid gateway format");

  // A full network refuses the next container and stays as it was.
  Net full = mgr.GetNetwork("vesk0").value();
  // Fills hosts .2 through .254, which is 253 entries; with .1 as the gateway, no address is left
  // to hand out.
  full.containers.emplace();
  for (int h = 2; h <= 254; ++h) {
    const std::string id = fmt::format("id-{}", h);
    (*full.containers)[id] = ContainerNetInfo{id, "", fmt::format("10.20.1.{}", h)};
  }
  ASSERT_TRUE(mgr.SaveConfig(full));
  const std::string before = Record();
  EXPECT_EQ(ipam.AllocateIP("vesk0", "id-x", "web").error().message(), "no free IP addresses");
  // The failed allocation must leave the record byte for byte as it was.
  EXPECT_EQ(Record(), before);
}

TEST_F(IPAMTest, HostsTroubleOnlyWarns) {
  // A regular file sits where the hosts directory should be, so the hosts step cannot create it.
  // Allocation and release must still succeed, with only a warning printed to stdout.
  ASSERT_TRUE(files::Write(hosts::kHostsDir, "not a directory"));
  const IPAM ipam = NewIPAM(mgr);
  ::testing::internal::CaptureStdout();
  auto ip = ipam.AllocateIP("vesk0", "id-1", "web");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ip);
  EXPECT_EQ(*ip, "10.20.1.2");
  EXPECT_THAT(out, ::testing::StartsWith("Warning: hosts manager: failed to create hosts dir: "));
  ASSERT_TRUE(ipam.ReleaseIP("vesk0", "id-1"));
}

TEST_F(IPAMTest, ConcurrentAllocationsNeverShareAnAddress) {
  AddNetwork("dev", "10.20.2.1");
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each request makes its own manager, as the daemon does; they share the one lock.
      const IPAM ipam = NewIPAM(NewNetworkManager().value());
      for (int i = 0; i < kEach; ++i) {
        auto ip =
            ipam.AllocateIP("dev", fmt::format("id-{}-{}", t, i), fmt::format("c{}-{}", t, i));
        EXPECT_TRUE(ip);
        if (ip) got[static_cast<std::size_t>(t)].push_back(*ip);
        // Requests i = 2, 5, 8 and 11 are released right after allocation, which is 4 of the 12
        // per thread.
        if (i % 3 == 2) {
          EXPECT_TRUE(ipam.ReleaseIP("dev", fmt::format("id-{}-{}", t, i)));
        }
      }
    });
  }
  for (auto& th : threads)
    th.join();

  // Every address still held is held by exactly the container the record names for it.
  const Net n = mgr.GetNetwork("dev").value();
  ASSERT_TRUE(n.containers);
  // 8 threads × (12 − 4) kept = 64 entries.
  EXPECT_EQ(n.containers->size(), static_cast<std::size_t>(kThreads * (kEach - kEach / 3)));
  std::set<std::string> held;
  for (const auto& [id, c] : *n.containers) {
    // A set insert that fails means two containers were given the same address.
    EXPECT_TRUE(held.insert(c.ip).second) << "twice: " << c.ip;
  }
  const std::string hosts_text = HostsOf("dev");
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string id = fmt::format("id-{}-{}", t, i);
      const bool released = i % 3 == 2;
      EXPECT_EQ(n.containers->count(id), released ? 0U : 1U) << id;
      if (!released) {
        // Each hosts line is the address, seven spaces, then the name.
        EXPECT_THAT(hosts_text,
                    HasSubstr(fmt::format("{}       c{}-{}\n", n.containers->at(id).ip, t, i)));
      }
    }
  }
  // What each caller was told is what the record holds for it.
  for (int t = 0; t < kThreads; ++t) {
    const auto& list = got[static_cast<std::size_t>(t)];
    // Released requests still count here, because every allocation had to succeed.
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kEach));
    // Only i = 0, 3, 6 and 9 are checked; none of them is ever released, so each must still have
    // an entry in the record.
    for (int i = 0; i < kEach; i += 3) {
      EXPECT_EQ(list[static_cast<std::size_t>(i)],
                n.containers->at(fmt::format("id-{}-{}", t, i)).ip);
    }
  }
}

TEST_F(IPAMTest, ResolveContainerNames) {
  const IPAM ipam = NewIPAM(mgr);
  ASSERT_TRUE(ipam.AllocateIP("vesk0", "id-1", "web"));
  ASSERT_TRUE(ipam.AllocateIP("vesk0", "id-2", "db"));
  // The unnamed container takes .4, but it can never be found by name.
  ASSERT_TRUE(ipam.AllocateIP("vesk0", "id-3", ""));
  // These cases show that one or more trailing dots, and anything after the first label, are
  // dropped before matching. Matching is case-sensitive, and "other.web." fails because only its
  // first label, "other", is looked up.
  const struct {
    const char* query;
    const char* ip;  // nullptr: not found
  } cases[] = {
      {"web", "10.20.1.2"},
      {"web.", "10.20.1.2"},
      {"web.vesk0.", "10.20.1.2"},
      {"web.anything", "10.20.1.2"},
      {"db.vesk0.", "10.20.1.3"},
      {"DB.vesk0.", nullptr},
      {"", nullptr},
      {".", nullptr},
      {"web..", "10.20.1.2"},
      {"other.web.", nullptr},
  };
  for (const auto& c : cases) {
    // Lookups go through the manager, not the IPAM, so they read whatever the IPAM wrote to the
    // record.
    auto ip = mgr.ResolveContainer("vesk0", c.query);
    if (c.ip == nullptr) {
      EXPECT_FALSE(ip) << c.query;
    } else {
      EXPECT_EQ(ip.value_or("none"), c.ip) << c.query;
    }
  }
  // An unknown network yields no address, whatever the name.
  EXPECT_FALSE(mgr.ResolveContainer("nope", "web"));
}

// The decoded file is reused only while it is the same file: every change is answered at once,
// also one that leaves a file of the same size as before (a container of a name as long as the
// previous one's taking the freed address), a rewrite in place, removal, and the directory
// itself replaced.
TEST_F(IPAMTest, ResolveFollowsEveryChangeOfTheFile) {
  const IPAM ipam = NewIPAM(mgr);
  const std::string path = std::string(kNetworksDir) + "/vesk0.json";
  // Builds a Net from the current record, with its containers replaced by at most one entry (none
  // when id is nullptr). It only returns the Net; each step chooses whether to save it through the
  // manager or write the file directly.
  auto save = [&](const char* id, const char* name, const char* ip) {
    Net n = mgr.GetNetwork("vesk0").value();
    n.containers.emplace();
    if (id != nullptr) (*n.containers)[id] = ContainerNetInfo{id, name, ip};
    return n;
  };
  const struct {
    const char* what;
    std::function<void()> change;
    const char* web;  // nullptr: not found
    const char* api;
  } steps[] = {
      {"no container yet", [] {}, nullptr, nullptr},
      {"web starts", [&] { ASSERT_TRUE(ipam.AllocateIP("vesk0", "id-1", "web")); }, "10.20.1.2",
       nullptr},
      {"web stops", [&] { ASSERT_TRUE(ipam.ReleaseIP("vesk0", "id-1")); }, nullptr, nullptr},
      {"api takes the same address", [&] { ASSERT_TRUE(ipam.AllocateIP("vesk0", "id-2", "api")); },
       nullptr, "10.20.1.2"},
      {"web again in place of api",
       [&] {
         ASSERT_TRUE(ipam.ReleaseIP("vesk0", "id-2"));
         // "web" and "api" have the same length and the same address, so the file ends up the same
         // size as in the previous step.
         ASSERT_TRUE(ipam.AllocateIP("vesk0", "id-1", "web"));
       },
       "10.20.1.2", nullptr},
      {"rewritten in place",
       [&] { ASSERT_TRUE(files::Write(path, EncodeNet(save("id-3", "api", "10.20.1.30")))); },
       nullptr, "10.20.1.30"},
      {"removed", [&] { ASSERT_EQ(std::remove(path.c_str()), 0); }, nullptr, nullptr},
      {"saved again",
       [&] {
         // After the file was removed, the record (gateway, subnet) has to exist again before a
         // container can be added to it.
         AddNetwork("vesk0", "10.20.1.1");
         ASSERT_TRUE(mgr.SaveConfig(save("id-4", "web", "10.20.1.4")));
       },
       "10.20.1.4", nullptr},
      {"the directory moved away, another made in its place",
       [&] {
         const std::string dir = kNetworksDir;
         // Built before the rename, because save reads the current record from the directory that
         // is about to be moved.
         const Net next = save("id-6", "api", "10.20.1.6");
         ASSERT_EQ(std::rename(dir.c_str(), (dir + ".old").c_str()), 0);
         ASSERT_TRUE(files::MkdirAll(dir));
         ASSERT_TRUE(files::Write(path, EncodeNet(next)));
       },
       nullptr, "10.20.1.6"},
      {"the one moved away is written to",
       [&] {
         // The results stay as in the previous step: writes to the moved-away directory must not
         // be seen.
         ASSERT_TRUE(files::Write(std::string(kNetworksDir) + ".old/vesk0.json",
                                  EncodeNet(save("id-7", "web", "10.20.1.7"))));
       },
       nullptr, "10.20.1.6"},
      {"the new one is written to",
       [&] { ASSERT_TRUE(files::Write(path, EncodeNet(save("id-8", "web", "10.20.1.8")))); },
       "10.20.1.8", nullptr},
  };
  for (const auto& step : steps) {
    step.change();
    // Each lookup runs twice, so an answer served again from the reused decode must match the
    // first answer too.
    for (int again = 0; again < 2; ++again) {
      EXPECT_EQ(mgr.ResolveContainer("vesk0", "web.vesk0."), OptIP(step.web)) << step.what;
      EXPECT_EQ(mgr.ResolveContainer("vesk0", "api"), OptIP(step.api)) << step.what;
    }
  }
}

TEST_F(IPAMTest, SyncRebuildsEveryHostsFile) {
  const IPAM ipam = NewIPAM(mgr);
  AddNetwork("dev", "10.20.2.1");
  ASSERT_TRUE(ipam.AllocateIP("vesk0", "id-1", "web"));
  ASSERT_TRUE(ipam.AllocateIP("dev", "id-2", "db"));
  ASSERT_TRUE(ipam.AllocateIP("dev", "id-3", ""));
  // After a reboot /var/run is empty; a stale line must not survive either.
  ASSERT_TRUE(files::RemoveAll(std::string(hosts::kHostsDir) + "/vesk0"));
  ASSERT_TRUE(files::Write(std::string(hosts::kHostsDir) + "/dev/hosts", "stale\n"));
  ASSERT_TRUE(SyncAllHosts(mgr));
  EXPECT_EQ(HostsOf("vesk0"), kBase + "10.20.1.2       web\n");
  // The stale line is gone, and the unnamed id-3 still gets no line.
  EXPECT_EQ(HostsOf("dev"), kBase + "10.20.2.2       db\n");
}

}  // namespace
}  // namespace vesk::network
