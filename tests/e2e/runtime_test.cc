// Containers end to end: the real veskd and vesk against a busybox image inside the test sandbox
// (its own network namespace, so bridges, rules and published ports never touch the host).
#include <chrono>
#include <thread>

#include "e2e/runtime_fixture.h"

namespace vesk {
namespace {

using testing::Cmd;

class RuntimeTest : public testing::RuntimeFixture {};

TEST_F(RuntimeTest, WebServerLifecycleThroughTheClient) {
  const std::string web =
      Project("web",
              "USE_IMAGE busybox\nNAME web\nOPEN_PORT 8080:80\n"
              "START_WITH [\"httpd\", \"-f\", \"-p\", \"80\", \"-h\", \"/www\"]\n");
  auto up = Vesk(web, {"up"});
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  EXPECT_TRUE(up.out.starts_with("Network vesk0 ready\nContainer ")) << up.out;
  EXPECT_NE(up.out.find(" started\nName: web\nIP: 10.20.1.2\n"), std::string::npos) << up.out;

  auto ps = Vesk(web, {"ps"});
  EXPECT_NE(ps.out.find("web   busybox           httpd -f -p 80 -h /www  8080:80  10.20.1.2"),
            std::string::npos)
      << ps.out;

  // The published port answers on the host's loopback.
  std::string page;
  for (int i = 0; i < 50 && page != "hello from web\n"; ++i) {
    page = Cmd({"busybox", "wget", "-qO-", "http://127.0.0.1:8080/"});
    if (page != "hello from web\n") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(page, "hello from web\n");

  auto daemon_log = Vesk(web, {"logs", "-type", "daemon"});
  EXPECT_NE(daemon_log.out.find("[INFO] address 10.20.1.2\n"), std::string::npos);
  EXPECT_NE(daemon_log.out.find("[INFO] container is running\n"), std::string::npos);

  auto exec = Vesk(web, {"exec", "-name", "web", "--", "cat", "/etc/resolv.conf"});
  EXPECT_EQ(exec.out,
            "nameserver 10.20.1.1\nnameserver 8.8.8.8\nnameserver 8.8.4.4\nsearch vesk0\n");
  EXPECT_EQ(exec.exit_code, 0);

  // httpd as process 1 has no SIGTERM handler, so the stop ends with SIGKILL after the grace.
  auto down = Vesk(web, {"down", "-name", "web"});
  EXPECT_EQ(down.out, "Container stopped\n");
  EXPECT_EQ(down.exit_code, 0);
  ExpectNothingLeft();
}

TEST_F(RuntimeTest, ContainersReachEachOtherByName) {
  const std::string script = "trap 'exit 143' TERM\nwhile true; do sleep 0.1; done\n";
  ASSERT_TRUE(files::Write("/var/lib/vesk/images/busybox/loop.sh", "#!/bin/sh\n" + script, 0755));
  const std::string a = Project("a", "USE_IMAGE busybox\nNAME alpha\nSTART_WITH [\"/loop.sh\"]\n");
  const std::string b = Project("b", "USE_IMAGE busybox\nNAME beta\nSTART_WITH [\"/loop.sh\"]\n");
  auto up_a = Vesk(a, {"up"});
  auto up_b = Vesk(b, {"up"});
  ASSERT_EQ(up_a.exit_code, 0) << up_a.err;
  ASSERT_EQ(up_b.exit_code, 0) << up_b.err;
  // Two starts within one second share the identifier's first 12 characters: each start names
  // its container by the whole identifier, the one `ps` lists and -hash selects.
  const auto started_id = [](const std::string& out) {
    const auto from = out.find("Container ") + 10;
    return out.substr(from, out.find(" started\n") - from);
  };
  const std::string id_a = started_id(up_a.out), id_b = started_id(up_b.out);
  const std::string listed = Vesk(b, {"ps"}).out;
  const auto listed_as = [&](const std::string& id) {
    const auto at = listed.find("\n" + id + " ");
    if (at == std::string::npos) return std::string();
    const auto name = listed.find_first_not_of(' ', at + 1 + id.size());
    return listed.substr(name, listed.find(' ', name) - name);
  };
  EXPECT_EQ(listed_as(id_a), "alpha") << id_a << "\n" << listed;
  EXPECT_EQ(listed_as(id_b), "beta") << id_b << "\n" << listed;
  for (const auto& id : {id_a, id_b}) {
    auto logs = Vesk(b, {"logs", "-type", "daemon", "-hash", id});
    EXPECT_EQ(logs.exit_code, 0) << id << ": " << logs.err;
  }

  auto dns = Vesk(b, {"exec", "-name", "beta", "--", "nslookup", "alpha", "10.20.1.1"});
  EXPECT_NE(dns.out.find("Address: 10.20.1.2"), std::string::npos) << dns.out << dns.err;
  auto hosts = Vesk(b, {"exec", "-name", "beta", "--", "grep", "alpha", "/etc/hosts"});
  EXPECT_EQ(hosts.out, "10.20.1.2       alpha\n");

  // Down by directory and by an ID prefix; both end with SIGTERM quickly.
  auto down_dir = Vesk(a, {"down"});
  EXPECT_EQ(down_dir.out, "Container stopped\n");
  auto down_id = Vesk(b, {"down", "-hash", id_b});
  EXPECT_EQ(down_id.out, "Container stopped\n") << id_b << down_id.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ExpectNothingLeft();
}

TEST_F(RuntimeTest, FailedAndShortLivedStartsLeaveNothing) {
  const std::string quick =
      Project("quick", "USE_IMAGE busybox\nNAME quick\nSTART_WITH [\"true\"]\n");
  auto up = Vesk(quick, {"up"});
  // A process gone within the first 200 ms is a failed start.
  EXPECT_EQ(up.exit_code, 1);
  EXPECT_EQ(up.err, "process died immediately: exit status 0\n");

  const std::string noproc = Project("noproc", "USE_IMAGE noproc\nOPEN_PORT 8081:80\n");
  auto failed = Vesk(noproc, {"up"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err, "process died immediately: exit status 2\n");

  const std::string missing = Project("missing", "USE_IMAGE busybox\nNETWORK vesk0\n");
  EXPECT_EQ(Vesk(missing, {"up"}).err,
            "line 2: network vesk0 is the default; omit NETWORK to use it\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ExpectNothingLeft();
}

}  // namespace
}  // namespace vesk
