// Compose projects through the real daemon and client, in the sandbox: a web + database + cache
// stack in dependency order with a health-checked database, a loopback-only and a UDP port and
// an .env file; up again, a changed service, down and a named volume that outlives it; a second
// project with the same service names beside the first; and what is refused before anything
// starts.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/runtime_fixture.h"

namespace vesk::testing {
namespace {

constexpr const char* kStack = R"(services:
  web:
    image: busybox
    depends_on:
      db: {condition: service_healthy}
      cache: {condition: service_started}
    environment:
      - GREETING=${GREETING}
    ports:
      - "127.0.0.1:${WEB_PORT}:80"
      - "5300:53/udp"
    command: ["sh", "-c", "trap 'exit 143' TERM; httpd -p 80 -h /www; while true; do sleep 0.1; done"]
  db:
    image: busybox
    command: ["sh", "-c", "trap 'exit 143' TERM; echo db-ready; touch /tmp/ready; while true; do sleep 0.1; done"]
    healthcheck:
      test: ["CMD-SHELL", "test -e /tmp/ready"]
      interval: 100ms
      retries: 3
    volumes:
      - dbdata:/data
  cache:
    image: busybox
    command: ["/loop.sh"]
    mem_limit: 256m
    deploy: {resources: {limits: {memory: 64m, pids: 50}}}
volumes:
  dbdata: {}
)";

class ComposeStackTest : public RuntimeFixture {
 protected:
  std::string Stack(const std::string& name, const std::string& yaml, const std::string& env) {
    const std::string dir = projects_.path() + "/" + name;
    EXPECT_TRUE(files::MkdirAll(dir));
    EXPECT_TRUE(files::Write(dir + "/compose.yaml", yaml));
    if (!env.empty()) {
      EXPECT_TRUE(files::Write(dir + "/.env", env));
    }
    return dir;
  }

  // The client in dir with extra NAME=VALUE words for its environment.
  static process::Completed Compose(const std::string& dir, std::vector<std::string> args,
                                    std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {"-C", dir};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(kVesk);
    argv.push_back("compose");
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram("env", std::move(argv));
  }

  static std::string Get(int port) {
    std::string page;
    for (int i = 0; i < 50 && page != "hello from web\n"; ++i) {
      process::Command get;
      get.argv = {"curl", "-sS", "-m", "1", fmt::format("http://127.0.0.1:{}/", port)};
      get.timeout = std::chrono::seconds(2);
      auto done = process::Run(get);
      page = done && done->ok() ? done->out : "";
      if (page != "hello from web\n") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return page;
  }

  // No container of any project is left: records, roots, names.
  void ExpectNoContainers() {
    EXPECT_EQ(Cmd({"ls", "-A", "/var/run/vesk/containers", "/var/lib/vesk/containers"}),
              "/var/lib/vesk/containers:\n\n/var/run/vesk/containers:\n");
    EXPECT_EQ(files::Read("/var/run/vesk/names/registry.json").value_or("{\n  \"names\": []\n}"),
              "{\n  \"names\": []\n}");
  }

  static std::string Exec(const std::string& dir, const std::string& name,
                          const std::string& script) {
    auto done = RunProgram("env", {"-C", dir, kVesk, "exec", "-name", name, "sh", "-c", script});
    return done.out + done.err;
  }
};

TEST_F(ComposeStackTest, StackUpAgainChangeDownAndVolumes) {
  const std::string dir = Stack("stack", kStack, "WEB_PORT=8081\nGREETING=hello\n");
  auto up = Compose(dir, {"up"});
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  // Dependencies first; the web service only once the database reported healthy.
  const auto db = up.out.find("Name: stack-db-1\n");
  const auto healthy = up.out.find("Health: healthy");
  const auto cache = up.out.find("Name: stack-cache-1\n");
  const auto web = up.out.find("Name: stack-web-1\n");
  ASSERT_NE(db, std::string::npos) << up.out;
  ASSERT_NE(web, std::string::npos) << up.out;
  ASSERT_NE(cache, std::string::npos) << up.out;
  EXPECT_LT(db, healthy) << up.out;
  EXPECT_LT(healthy, web) << up.out;
  EXPECT_LT(cache, web) << up.out;

  EXPECT_EQ(Get(8081), "hello from web\n");
  EXPECT_EQ(Exec(dir, "stack-web-1", "echo $GREETING"), "hello\n");
  // The project's network answers for its services by service and container name.
  for (const char* name : {"db", "stack-db-1", "cache"}) {
    EXPECT_EQ(
        Exec(dir, "stack-web-1", fmt::format("ping -c1 -W2 {} >/dev/null && echo reached", name)),
        "reached\n")
        << name;
  }
  // Its hosts file names each container's service beside the container's name.
  EXPECT_EQ(Exec(dir, "stack-web-1",
                 "while read ip n a; do [ \"$n\" = stack-db-1 ] && echo \"$a\"; done "
                 "< /etc/hosts; true"),
            "db\n");
  EXPECT_EQ(Exec(dir, "stack-db-1", "echo kept > /data/f && echo ok"), "ok\n");
  const std::string forwards = Cmd({"iptables", "-t", "nat", "-S", "VESK"});
  EXPECT_NE(forwards.find("-d 127.0.0.1/32 -p tcp -m tcp --dport 8081"), std::string::npos)
      << forwards;
  EXPECT_NE(forwards.find("-p udp -m udp --dport 5300"), std::string::npos) << forwards;

  auto ps = Compose(dir, {"ps"});
  ASSERT_EQ(ps.exit_code, 0) << ps.err;
  for (const char* name : {"stack-web-1", "stack-db-1", "stack-cache-1"}) {
    EXPECT_NE(ps.out.find(name), std::string::npos) << ps.out;
  }
  // deploy.resources.limits applies, over the older mem_limit.
  auto stats = RunProgram(kVesk, {"stats", "-no-stream", "-name", "stack-cache-1"});
  EXPECT_NE(stats.out.find("/ 64 MiB"), std::string::npos) << stats.out << stats.err;
  auto logs = Compose(dir, {"logs", "db"});
  EXPECT_EQ(logs.out, "db-1 | db-ready\n") << logs.err;

  // Up again changes nothing; a changed environment recreates only its service.
  auto again = Compose(dir, {"up"});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(again.out.find("started"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("Service web is up to date"), std::string::npos) << again.out;
  auto changed = Compose(dir, {"up"}, {"GREETING=changed"});
  ASSERT_EQ(changed.exit_code, 0) << changed.out << changed.err;
  EXPECT_NE(changed.out.find("Service web changed, recreating"), std::string::npos) << changed.out;
  EXPECT_NE(changed.out.find("Service db is up to date"), std::string::npos) << changed.out;
  EXPECT_NE(changed.out.find("Service cache is up to date"), std::string::npos) << changed.out;
  EXPECT_EQ(Exec(dir, "stack-web-1", "echo $GREETING"), "changed\n");
  // A restart starts the service again from its kept file, under its name.
  auto restarted = Compose(dir, {"restart", "-time", "1", "cache"});
  ASSERT_EQ(restarted.exit_code, 0) << restarted.out << restarted.err;
  EXPECT_NE(restarted.out.find("Name: stack-cache-1\n"), std::string::npos) << restarted.out;

  // The named volume outlives down and goes with down -v.
  auto down = Compose(dir, {"down", "-time", "1"});
  ASSERT_EQ(down.exit_code, 0) << down.out << down.err;
  // The network goes with the project, its bridge and rules with it.
  EXPECT_NE(down.out.find("Network stack_default removed\n"), std::string::npos) << down.out;
  EXPECT_FALSE(files::Read("/var/lib/vesk/networks/stack_default.json"));
  EXPECT_EQ(Cmd({"iptables", "-S", "FORWARD"}).find("stack_default"), std::string::npos);
  EXPECT_EQ(Cmd({"ip", "-o", "link", "show", "stack_default"}).find("stack_default:"),
            std::string::npos);
  EXPECT_EQ(Compose(dir, {"ps"}).out.find("stack-"), std::string::npos);
  ASSERT_EQ(Compose(dir, {"up"}).exit_code, 0);
  EXPECT_EQ(Exec(dir, "stack-db-1", "cat /data/f"), "kept\n");
  auto gone = Compose(dir, {"down", "-v", "-time", "1"});
  ASSERT_EQ(gone.exit_code, 0) << gone.out << gone.err;
  EXPECT_EQ(RunProgram(kVesk, {"volume", "ls"}).out.find("stack_dbdata"), std::string::npos);
  ExpectNoContainers();
}

// Two projects with the same service names run side by side, each on its own network, which
// nothing of another project or of vesk0 reaches; a name too long for a bridge gets a short one.
TEST_F(ComposeStackTest, TwoProjectsWithTheSameServicesAreIsolated) {
  const std::string yaml = "services:\n  app:\n    image: busybox\n    command: [\"/loop.sh\"]\n";
  const std::string a = Stack("a", yaml, "");
  const std::string b = Stack("b", yaml, "");
  ASSERT_EQ(Compose(a, {"-p", "first", "up"}).exit_code, 0);
  auto second = Compose(b, {"-p", "a-much-longer-name", "up"});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  const std::string plain =
      Project("plain", "USE_IMAGE busybox\nNAME plain\nSTART_WITH [\"/loop.sh\"]\n");
  ASSERT_EQ(Vesk(plain, {"up"}).exit_code, 0);
  auto ps = RunProgram(kVesk, {"ps"});
  EXPECT_NE(ps.out.find("first-app-1"), std::string::npos) << ps.out;
  EXPECT_NE(ps.out.find("a-much-longer-name-app-1"), std::string::npos) << ps.out;

  const auto firstNet = files::Read("/var/lib/vesk/networks/first_default.json");
  ASSERT_TRUE(firstNet);
  std::smatch ip;
  ASSERT_TRUE(std::regex_search(*firstNet, ip, std::regex("\"ip\": \"(10\\.20\\.[0-9.]+)\"")));
  const std::string target = ip[1];
  const std::string ping = "ping -c1 -W1 " + target + " >/dev/null 2>&1 && echo reached || echo no";
  EXPECT_EQ(Exec(a, "first-app-1", ping), "reached\n");
  EXPECT_EQ(Exec(b, "a-much-longer-name-app-1", ping), "no\n");
  EXPECT_EQ(Exec(plain, "plain", ping), "no\n");

  EXPECT_EQ(Vesk(plain, {"down"}).exit_code, 0);
  EXPECT_EQ(Compose(a, {"-p", "first", "down", "-time", "0"}).exit_code, 0);
  EXPECT_EQ(Compose(b, {"-p", "a-much-longer-name", "down", "-time", "0"}).exit_code, 0);
  EXPECT_EQ(Cmd({"ls", "/var/lib/vesk/networks"}), "vesk0.json\n");
  ExpectNoContainers();
}

// Refused before anything starts: every key not supported at once, a dependency cycle; a port
// taken in the middle leaves what started running and names the failed service; a dependency
// that must complete successfully and does not stops the start.
TEST_F(ComposeStackTest, Refusals) {
  const std::string bad = Stack("bad",
                                "services:\n  web:\n    image: busybox\n    secrets: [x]\n"
                                "    mem_limit: 64m\n  db:\n    image: busybox\n    logging: {}\n"
                                "    extra_hosts: {h: 10.0.0.1}\n",
                                "");
  auto refused = Compose(bad, {"up"});
  EXPECT_EQ(refused.exit_code, 1);
  for (const char* key :
       {"services.web.secrets: not supported\n", "services.db.logging: not supported\n",
        "services.db.extra_hosts: not supported yet\n"}) {
    EXPECT_NE((refused.err + "\n").find(key), std::string::npos) << refused.err;
  }
  EXPECT_EQ(refused.err.find("mem_limit"), std::string::npos) << refused.err;
  const std::string cycle = Stack("cycle",
                                  "services:\n  a: {image: busybox, depends_on: [b]}\n"
                                  "  b: {image: busybox, depends_on: [a]}\n",
                                  "");
  auto loop = Compose(cycle, {"up"});
  EXPECT_EQ(loop.err, "dependency cycle detected: a -> b -> a\n");
  EXPECT_EQ(RunProgram(kVesk, {"ps"}).out.find("-1"), std::string::npos);

  // Two services that would take one host port: said before either starts.
  const std::string clash =
      Stack("clash",
            "services:\n  first:\n    image: busybox\n    command: [/loop.sh]\n"
            "    ports: [\"8090:80\", \"127.0.0.1:8091:80\", \"8092:80/udp\"]\n"
            "  second:\n    image: busybox\n    depends_on: [first]\n"
            "    ports: [\"127.0.0.1:8090:81\", \"127.0.0.2:8091:81\", \"8092:81\"]\n",
            "");
  auto clashed = Compose(clash, {"up"});
  EXPECT_EQ(clashed.exit_code, 1);
  EXPECT_EQ(clashed.err, "services first and second both publish host port 8090/tcp\n");
  EXPECT_EQ(RunProgram(kVesk, {"ps"}).out.find("clash-"), std::string::npos);

  // A failure in the middle leaves what started running and names the failed service.
  const std::string taken =
      Stack("taken",
            "services:\n  first:\n    image: busybox\n    command: [/loop.sh]\n"
            "  second:\n    image: busybox\n    depends_on: [first]\n    user: nobody-here\n",
            "");
  auto half = Compose(taken, {"up"});
  EXPECT_EQ(half.exit_code, 1);
  EXPECT_NE(half.err.find("service second failed: "), std::string::npos) << half.err;
  EXPECT_NE(half.err.find("nobody-here"), std::string::npos) << half.err;
  EXPECT_NE(RunProgram(kVesk, {"ps"}).out.find("taken-first-1"), std::string::npos);
  EXPECT_EQ(Compose(taken, {"down", "-time", "0"}).exit_code, 0);

  // A dependency that must complete: its exit status decides, and its output says why.
  const std::string job =
      Stack("job",
            "services:\n  migrate:\n    image: busybox\n"
            "    command: [sh, -c, \"echo migrating; sleep 1; exit ${CODE}\"]\n"
            "  app:\n    image: busybox\n    command: [/loop.sh]\n"
            "    depends_on: {migrate: {condition: service_completed_successfully}}\n",
            "");
  auto failed = Compose(job, {"up"}, {"CODE=3"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("service migrate did not complete successfully: exit status 3\n"
                            "last output of migrate:\nmigrating\n"),
            std::string::npos)
      << failed.err;
  EXPECT_EQ(RunProgram(kVesk, {"ps"}).out.find("job-app-1"), std::string::npos);
  auto passed = Compose(job, {"up"}, {"CODE=0"});
  EXPECT_EQ(passed.exit_code, 0) << passed.out << passed.err;
  EXPECT_NE(RunProgram(kVesk, {"ps"}).out.find("job-app-1"), std::string::npos);
  EXPECT_EQ(Compose(job, {"down", "-time", "0"}).exit_code, 0);
  ExpectNoContainers();
}

// A service's image built from its build section (context, dockerfile, args, target) under its
// image's name, run as the service's user; read-only binds and tmpfs mounts; up again builds
// from the cache and recreates nothing, and -no-build builds nothing.
TEST_F(ComposeStackTest, BuiltServiceRunsAsItsUser) {
  // A base without the busybox image's start script, which would stand in front of the built
  // image's CMD, and with an account of its own.
  const std::string base = "/var/lib/vesk/images/base";
  ASSERT_TRUE(MakeBusyboxRoot(base));
  ASSERT_TRUE(files::Write(base + "/etc/passwd",
                           "root:x:0:0:root:/root:/bin/sh\napp:x:1000:1000::/home/app:/bin/sh\n"));
  ASSERT_TRUE(files::Write(base + "/etc/group", "root:x:0:\napp:x:1000:\nstaff:x:50:\n"));
  const std::string dir = Stack("built",
                                "services:\n  app:\n    image: builtapp\n    user: app\n"
                                "    build:\n      context: ./src\n      dockerfile: App.df\n"
                                "      args: {GREETING: hi}\n      target: first\n"
                                "  plain:\n    build: {context: src, dockerfile: App.df}\n"
                                "    user: \"4321:50\"\n"
                                "  mounts:\n    image: busybox\n    command: [/loop.sh]\n"
                                "    volumes:\n      - ./src:/src:ro\n      - ./out:/out\n"
                                "      - {type: tmpfs, target: /scratch}\n",
                                "");
  ASSERT_TRUE(files::MkdirAll(dir + "/out"));
  ASSERT_TRUE(files::MkdirAll(dir + "/src"));
  ASSERT_TRUE(files::Write(dir + "/src/App.df",
                           "FROM base AS first\n"
                           "ARG GREETING=none\n"
                           "RUN echo \"$GREETING\" > /greeting\n"
                           "CMD [\"sh\", \"-c\", \"trap 'exit 143' TERM; echo $(cat /greeting) "
                           "$(id -u):$(id -g); while true; do sleep 0.1; done\"]\n"
                           "FROM first\n"
                           "RUN echo last > /greeting\n"));
  auto up = Compose(dir, {"up"});
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  EXPECT_NE(up.out.find("Building builtapp for service app\n"), std::string::npos) << up.out;
  EXPECT_NE(up.out.find("Building built-plain for service plain\n"), std::string::npos) << up.out;
  const auto logsOf = [&](const std::string& service, const std::string& want) {
    std::string got;
    for (int i = 0; i < 100 && got != want; ++i) {
      got = Compose(dir, {"logs", service}).out;
      if (got != want) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
  };
  EXPECT_EQ(logsOf("app", "app-1 | hi 1000:1000\n"), "app-1 | hi 1000:1000\n");
  EXPECT_EQ(logsOf("plain", "plain-1 | last 4321:50\n"), "plain-1 | last 4321:50\n");
  // Root in the container cannot write to a read-only bind; a tmpfs is its own and writable.
  EXPECT_EQ(
      Exec(dir, "built-mounts-1",
           "(echo x > /src/x) 2>/dev/null || echo read-only; echo x > /out/x && echo rw; "
           "echo x > /scratch/x && echo scratch; "
           "while read d m t r; do [ \"$m\" = /scratch ] && echo $t; done < /proc/mounts; true"),
      "read-only\nrw\nscratch\ntmpfs\n");
  EXPECT_FALSE(files::Exists(dir + "/src/x"));
  // The build's result takes the image's name; a service that only builds gets its own.
  EXPECT_TRUE(files::Exists("/var/lib/vesk/images/builtapp"));
  EXPECT_TRUE(files::Exists("/var/lib/vesk/images/built-plain"));

  auto again = Compose(dir, {"up"});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("RUN echo \"$GREETING\" > /greeting CACHED\n"), std::string::npos)
      << again.out;
  EXPECT_NE(again.out.find("Service app is up to date"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("Service plain is up to date"), std::string::npos) << again.out;
  // A changed build replaces the image and makes its services anew.
  auto dockerfile = files::Read(dir + "/src/App.df").value();
  dockerfile.replace(dockerfile.find("$GREETING"), 9, "$GREETING-2");
  ASSERT_TRUE(files::Write(dir + "/src/App.df", dockerfile));
  auto rebuilt = Compose(dir, {"up"});
  ASSERT_EQ(rebuilt.exit_code, 0) << rebuilt.out << rebuilt.err;
  EXPECT_NE(rebuilt.out.find("Image builtapp changed, recreating service app\n"), std::string::npos)
      << rebuilt.out;
  EXPECT_EQ(logsOf("app", "app-1 | hi-2 1000:1000\n"), "app-1 | hi-2 1000:1000\n");
  auto skipped = Compose(dir, {"up", "-no-build"});
  ASSERT_EQ(skipped.exit_code, 0) << skipped.out << skipped.err;
  EXPECT_EQ(skipped.out.find("Building"), std::string::npos) << skipped.out;
  EXPECT_EQ(Compose(dir, {"down", "-time", "0"}).exit_code, 0);
  ExpectNoContainers();
}

}  // namespace
}  // namespace vesk::testing
