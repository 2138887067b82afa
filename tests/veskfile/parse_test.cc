#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "printers.h"
#include "util/quote.h"
#include "veskfile/file.h"

namespace vesk::veskfile {
namespace {

const std::string kDir = "/home/dev/proj";

struct Accepted {
  std::string text;
  File want;
};

struct Refused {
  std::string text;
  std::string want;
};

void expectParses(const Accepted& c) {
  SCOPED_TRACE(Quote(c.text));
  auto got = ParseString(kDir, c.text);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, c.want);
}

void expectRefused(const Refused& c) {
  SCOPED_TRACE(Quote(c.text));
  auto got = ParseString(kDir, c.text);
  ASSERT_FALSE(got) << ::testing::PrintToString(*got);
  EXPECT_EQ(got.error().message(), c.want);
}

TEST(ParseString, EveryInstructionTogether) {
  // CRLF line ends, comments, blank lines, tabs and trailing blanks all in one file.
  expectParses({
      "# project file\r\n"
      "!! generated, do not edit\r\n"
      "\r\n"
      "  USE_IMAGE\tnode-20.x_lts  \r\n"
      "NAME web#1\r\n"
      "COPY ./app/../src\r\n"
      "SET_WORKDIR  srv\\www/\r\n"
      "NETWORK backend_2\r\n"
      "SET_ENV NODE_ENV=production\r\n"
      "SET_ENV PATH=/bin:/usr/bin\r\n"
      "SET_ENV A:b=c\r\n"
      "SET_ENV SPACED= b\r\n"
      "OPEN_PORT 08080 : 80\r\n"
      "OPEN_PORT 443:8443\r\n"
      "VOLUME /data\r\n"
      "VOLUME cache:/root/.cache\r\n"
      "VOLUME ./db:/var/lib/db\r\n"
      "VOLUME ../shared : shared\r\n"
      "VOLUME /abs//x/:/mnt\r\n"
      "EXECUTE npm run dev # not a comment",
      File{
          .Image = "node-20.x_lts",
          .Name = "web#1",
          .Workdir = "/srv/www",
          .CopyFrom = "/home/dev/proj/src",
          .Network = "backend_2",
          .Env = {{"A", "b=c"},
                  {"NODE_ENV", "production"},
                  {"PATH", "/bin:/usr/bin"},
                  {"SPACED", " b"}},
          .Ports = {"8080:80", "443:8443"},
          .Cmd = {"npm run dev # not a comment"},
          .Volumes =
              {
                  {VolumeAnonymous, "", "", "/data"},
                  {VolumeNamed, "cache", "", "/root/.cache"},
                  {VolumeBind, "", "/home/dev/proj/db", "/var/lib/db"},
                  {VolumeBind, "", "/home/dev/shared", "/shared"},
                  {VolumeBind, "", "/abs/x", "/mnt"},
              },
      },
  });
}

TEST(ParseString, Defaults) {
  const Accepted cases[] = {
      {"USE_IMAGE alpine\n", {.Image = "alpine"}},
      // COPY alone puts the sources in /app and works there.
      {"USE_IMAGE alpine\nCOPY .\n", {.Image = "alpine", .Workdir = "/app", .CopyFrom = kDir}},
      {"COPY /srv/site\nSET_WORKDIR /work\nUSE_IMAGE alpine",
       {.Image = "alpine", .Workdir = "/work", .CopyFrom = "/srv/site"}},
      {"USE_IMAGE alpine\nSET_WORKDIR .", {.Image = "alpine", .Workdir = "/app"}},
      {"USE_IMAGE alpine\nSET_WORKDIR ..\\x", {.Image = "alpine", .Workdir = "/x"}},
      {"USE_IMAGE alpine\nCOPY ../x/./y//",
       {.Image = "alpine", .Workdir = "/app", .CopyFrom = "/home/dev/x/y"}},
      // Unicode blanks around a line and its argument are trimmed like ASCII ones.
      {"\u00a0USE_IMAGE \u2003alpine\u3000\nNAME caf\u00e9",
       {.Image = "alpine", .Name = "caf\u00e9"}},
      // A lone carriage return is a blank line; one before the end of input is dropped too.
      {"\r\r\nUSE_IMAGE alpine\r", {.Image = "alpine"}},
  };
  for (const auto& c : cases)
    expectParses(c);
}

TEST(ParseString, CommandList) {
  const Accepted cases[] = {
      {"USE_IMAGE a\nEXECUTE x\nEXECUTE  y  z ", {.Image = "a", .Cmd = {"x", "y  z"}}},
      // START_WITH replaces what came before; later EXECUTE lines extend its array.
      {"USE_IMAGE a\nEXECUTE a\nSTART_WITH [\"b\", \"c\"]\nEXECUTE d",
       {.Image = "a", .Cmd = {"b", "c", "d"}}},
      {"USE_IMAGE a\nSTART_WITH [ \"echo\" , \"caf\\u00e9\", \"\" ]",
       {.Image = "a", .Cmd = {"echo", "caf\u00e9", ""}}},
      {"USE_IMAGE a\nEXECUTE a\nSTART_WITH []\nEXECUTE sh", {.Image = "a", .Cmd = {"sh"}}},
      {"USE_IMAGE a\nEXECUTE a\nSTART_WITH null", {.Image = "a"}},
  };
  for (const auto& c : cases)
    expectParses(c);
}

TEST(ParseString, EnvironmentLaterLineWins) {
  expectParses({"USE_IMAGE a\nSET_ENV A=1\nSET_ENV B:\nSET_ENV A:2=3",
                {.Image = "a", .Env = {{"A", "2=3"}, {"B", ""}}}});
}

TEST(ParseString, LineErrors) {
  const std::string imageRule =
      " is not allowed (letters, digits, '.', '_', '-'; no tag and no '/')";
  const Refused cases[] = {
      {"", "VeskFile is missing USE_IMAGE"},
      {"# USE_IMAGE alpine\n!! USE_IMAGE alpine\n\n   \n", "VeskFile is missing USE_IMAGE"},
      {"NAME web\nEXECUTE sh", "VeskFile is missing USE_IMAGE"},
      {"USE_IMAGE alpine:3.19", "line 1: image name \"alpine:3.19\"" + imageRule},
      {"\n# x\nUSE_IMAGE library/alpine", "line 3: image name \"library/alpine\"" + imageRule},
      {"USE_IMAGE .hidden", "line 1: image name \".hidden\"" + imageRule},
      {"USE_IMAGE alpine\nEXECUTE\n", "line 2: invalid instruction \"EXECUTE\""},
      {"USE_IMAGE\u00a0alpine", "line 1: invalid instruction \"USE_IMAGE\\u00a0alpine\""},
      {"# header\n\nFROM alpine\n", "line 3: unknown instruction FROM"},
      {"use_image alpine", "line 1: unknown instruction use_image"},
      // Lines are counted with CRLF ends, and the quoted line carries no carriage return.
      {"USE_IMAGE a\r\n\r\nBAD\r\n", "line 3: invalid instruction \"BAD\""},
      // Only the first failing line is reported.
      {"USE_IMAGE a\nFROM x\nNAME a/b", "line 2: unknown instruction FROM"},
      {"NAME my/app\nUSE_IMAGE a", "line 1: container name \"my/app\" is not allowed"},
      {"USE_IMAGE a\nNAME my app", "line 2: container name \"my app\" is not allowed"},
      {"USE_IMAGE a\nNAME my\tapp", "line 2: container name \"my\\tapp\" is not allowed"},
  };
  for (const auto& c : cases)
    expectRefused(c);
}

TEST(ParseString, RestartPolicy) {
  const Accepted accepted[] = {
      {"USE_IMAGE a\nRESTART no", {.Image = "a", .Restart = "no"}},
      {"USE_IMAGE a\nRESTART always", {.Image = "a", .Restart = "always"}},
      {"RESTART unless-stopped\nUSE_IMAGE a", {.Image = "a", .Restart = "unless-stopped"}},
      {"USE_IMAGE a\nRESTART on-failure", {.Image = "a", .Restart = "on-failure"}},
      {"USE_IMAGE a\nRESTART  on-failure:10 ", {.Image = "a", .Restart = "on-failure:10"}},
  };
  for (const auto& c : accepted)
    expectParses(c);
  const std::string rule =
      " is not allowed (no, on-failure[:N] with N at least 1, always or unless-stopped)";
  const Refused refused[] = {
      {"USE_IMAGE a\nRESTART yes", "line 2: restart policy \"yes\"" + rule},
      {"USE_IMAGE a\nRESTART Always", "line 2: restart policy \"Always\"" + rule},
      {"USE_IMAGE a\nRESTART on-failure:", "line 2: restart policy \"on-failure:\"" + rule},
      {"USE_IMAGE a\nRESTART on-failure:0", "line 2: restart policy \"on-failure:0\"" + rule},
      {"USE_IMAGE a\nRESTART on-failure:-1", "line 2: restart policy \"on-failure:-1\"" + rule},
      {"USE_IMAGE a\nRESTART on-failure:2x", "line 2: restart policy \"on-failure:2x\"" + rule},
      {"USE_IMAGE a\nRESTART always:3", "line 2: restart policy \"always:3\"" + rule},
      {"USE_IMAGE a\nRESTART", "line 2: invalid instruction \"RESTART\""},
      {"USE_IMAGE a\nRESTART no\nRESTART no", "line 3: RESTART can be set only once"},
  };
  for (const auto& c : refused)
    expectRefused(c);
}

TEST(ParseString, ResourceLimits) {
  const Accepted accepted[] = {
      {"USE_IMAGE a\nLIMIT_MEMORY 512m", {.Image = "a", .MemoryLimit = 512LL << 20}},
      {"USE_IMAGE a\nLIMIT_MEMORY 2G", {.Image = "a", .MemoryLimit = 2LL << 30}},
      {"USE_IMAGE a\nLIMIT_MEMORY 4096k", {.Image = "a", .MemoryLimit = 4096LL << 10}},
      {"USE_IMAGE a\nLIMIT_MEMORY 1048576", {.Image = "a", .MemoryLimit = 1048576}},
      {"USE_IMAGE a\nLIMIT_CPUS 1.5", {.Image = "a", .CpuLimit = 1.5}},
      {"USE_IMAGE a\nLIMIT_CPUS .25", {.Image = "a", .CpuLimit = 0.25}},
      {"USE_IMAGE a\nLIMIT_CPUS 2", {.Image = "a", .CpuLimit = 2.0}},
      {"USE_IMAGE a\nLIMIT_PIDS 256", {.Image = "a", .PidsLimit = 256}},
      {"LIMIT_PIDS 1\nLIMIT_CPUS 0.5\nLIMIT_MEMORY 64m\nUSE_IMAGE a",
       {.Image = "a", .MemoryLimit = 64LL << 20, .CpuLimit = 0.5, .PidsLimit = 1}},
  };
  for (const auto& c : accepted)
    expectParses(c);
  const std::string memory =
      " is not allowed (bytes, or a whole number with k, m or g, at least 1m)";
  const std::string cpus = " is not allowed (a number of cores above 0, such as 0.5 or 2)";
  const std::string pids = " is not allowed (a whole number of tasks, at least 1)";
  const Refused refused[] = {
      {"USE_IMAGE a\nLIMIT_MEMORY 512mb", "line 2: memory limit \"512mb\"" + memory},
      {"USE_IMAGE a\nLIMIT_MEMORY 1.5g", "line 2: memory limit \"1.5g\"" + memory},
      {"USE_IMAGE a\nLIMIT_MEMORY -1m", "line 2: memory limit \"-1m\"" + memory},
      {"USE_IMAGE a\nLIMIT_MEMORY m", "line 2: memory limit \"m\"" + memory},
      // Below 1 MiB no process starts at all.
      {"USE_IMAGE a\nLIMIT_MEMORY 1023k", "line 2: memory limit \"1023k\"" + memory},
      {"USE_IMAGE a\nLIMIT_MEMORY 99999999999g", "line 2: memory limit \"99999999999g\"" + memory},
      {"USE_IMAGE a\nLIMIT_CPUS 0", "line 2: cpu limit \"0\"" + cpus},
      {"USE_IMAGE a\nLIMIT_CPUS 0.000", "line 2: cpu limit \"0.000\"" + cpus},
      {"USE_IMAGE a\nLIMIT_CPUS -1", "line 2: cpu limit \"-1\"" + cpus},
      {"USE_IMAGE a\nLIMIT_CPUS 1e3", "line 2: cpu limit \"1e3\"" + cpus},
      {"USE_IMAGE a\nLIMIT_CPUS 1.", "line 2: cpu limit \"1.\"" + cpus},
      {"USE_IMAGE a\nLIMIT_CPUS 0.0001", "line 2: cpu limit \"0.0001\"" + cpus},
      {"USE_IMAGE a\nLIMIT_CPUS 50%", "line 2: cpu limit \"50%\"" + cpus},
      {"USE_IMAGE a\nLIMIT_PIDS 0", "line 2: pids limit \"0\"" + pids},
      {"USE_IMAGE a\nLIMIT_PIDS 2.5", "line 2: pids limit \"2.5\"" + pids},
      {"USE_IMAGE a\nLIMIT_PIDS max", "line 2: pids limit \"max\"" + pids},
      {"USE_IMAGE a\nLIMIT_PIDS", "line 2: invalid instruction \"LIMIT_PIDS\""},
      {"USE_IMAGE a\nLIMIT_MEMORY 8m\nLIMIT_MEMORY 8m",
       "line 3: LIMIT_MEMORY can be set only once"},
      {"USE_IMAGE a\nLIMIT_CPUS 1\nLIMIT_CPUS x", "line 3: LIMIT_CPUS can be set only once"},
      {"USE_IMAGE a\nLIMIT_PIDS 9\nLIMIT_PIDS 9", "line 3: LIMIT_PIDS can be set only once"},
  };
  for (const auto& c : refused)
    expectRefused(c);
}

TEST(ParseString, BuildDirectory) {
  const Accepted accepted[] = {
      {"USE_IMAGE a\nBUILD .", {.Image = "a", .Build = kDir}},
      {"USE_IMAGE a\nBUILD docker/web", {.Image = "a", .Build = kDir + "/docker/web"}},
      {"BUILD /srv/ctx\nUSE_IMAGE a", {.Image = "a", .Build = "/srv/ctx"}},
  };
  for (const auto& c : accepted)
    expectParses(c);
  const Refused refused[] = {
      {"USE_IMAGE a\nBUILD", "line 2: invalid instruction \"BUILD\""},
      {"USE_IMAGE a\nBUILD .\nBUILD x", "line 3: BUILD can be set only once"},
      {"BUILD .", "VeskFile is missing USE_IMAGE"},
  };
  for (const auto& c : refused)
    expectRefused(c);
}

TEST(ParseString, OnceInstructionsRefuseRepeatsBeforeLookingAtTheArgument) {
  const Refused cases[] = {
      {"USE_IMAGE a\nUSE_IMAGE b/c", "line 2: USE_IMAGE can be set only once"},
      {"USE_IMAGE a\nNAME x\nNAME y/z", "line 3: NAME can be set only once"},
      {"USE_IMAGE a\nCOPY .\nCOPY .", "line 3: COPY can be set only once"},
      {"USE_IMAGE a\nSET_WORKDIR /a\nSET_WORKDIR /a", "line 3: SET_WORKDIR can be set only once"},
      {"USE_IMAGE a\nNETWORK n\nNETWORK vesk0", "line 3: NETWORK can be set only once"},
      {"USE_IMAGE a\nSTART_WITH []\nSTART_WITH nope", "line 3: START_WITH can be set only once"},
  };
  for (const auto& c : cases)
    expectRefused(c);
}

TEST(ParseString, ArgumentErrors) {
  const std::string network =
      " must be 1-15 bytes, start with a letter, and contain only letters, digits, '_' or '-'";
  const std::string start = "line 2: START_WITH must be a JSON array of strings: ";
  const std::string volume =
      "line 2: VOLUME expects name:container, host:container, or a container path";
  const Refused cases[] = {
      {"USE_IMAGE a\nNETWORK vesk0",
       "line 2: network vesk0 is the default; omit NETWORK to use it"},
      {"USE_IMAGE a\nNETWORK 1net", "line 2: network name \"1net\"" + network},
      {"USE_IMAGE a\nNETWORK abcdefghijklmnop",
       "line 2: network name \"abcdefghijklmnop\"" + network},
      {"USE_IMAGE a\nNETWORK my.net", "line 2: network name \"my.net\"" + network},
      {"USE_IMAGE a\nSTART_WITH {\"cmd\":\"x\"}",
       start + "cannot decode object into a list of strings"},
      {"USE_IMAGE a\nSTART_WITH \"sh\"", start + "cannot decode string into a list of strings"},
      {"USE_IMAGE a\nSTART_WITH [\"a\", 1]",
       start + "cannot decode number into a string (element 2)"},
      {"USE_IMAGE a\nSTART_WITH [\"a\", null]",
       start + "cannot decode null into a string (element 2)"},
      {"USE_IMAGE a\nSET_ENV FOO", "line 2: SET_ENV expects KEY=value or KEY:value"},
      {"USE_IMAGE a\nSET_ENV =x", "line 2: invalid environment name \"\""},
      {"USE_IMAGE a\nSET_ENV :x=y", "line 2: invalid environment name \"\""},
      {"USE_IMAGE a\nSET_ENV MY VAR=1", "line 2: invalid environment name \"MY VAR\""},
      {"USE_IMAGE a\nSET_ENV MY\tVAR:1", "line 2: invalid environment name \"MY\\tVAR\""},
      {"USE_IMAGE a\nOPEN_PORT 80", "line 2: OPEN_PORT expects host:container, got \"80\""},
      {"USE_IMAGE a\nOPEN_PORT 0:80", "line 2: host port: \"0\" is not a port in 1-65535"},
      {"USE_IMAGE a\nOPEN_PORT 65536:1", "line 2: host port: \"65536\" is not a port in 1-65535"},
      {"USE_IMAGE a\nOPEN_PORT 80:", "line 2: container port: \"\" is not a port in 1-65535"},
      // The side is shown as written, before trimming.
      {"USE_IMAGE a\nOPEN_PORT 8080: x", "line 2: container port: \" x\" is not a port in 1-65535"},
      {"USE_IMAGE a\nOPEN_PORT 127.0.0.1:80/udp",
       "line 2: host port: \"127.0.0.1\" is not a port in 1-65535"},
      {"USE_IMAGE a\nOPEN_PORT 80:80:80",
       "line 2: container port: \"80:80\" is not a port in 1-65535"},
      {"USE_IMAGE a\nVOLUME .:/src", "line 2: volume name \".\" is not allowed"},
      {"USE_IMAGE a\nVOLUME ~/data:/data", "line 2: volume name \"~/data\" is not allowed"},
      {"USE_IMAGE a\nVOLUME :/data", volume},
      {"USE_IMAGE a\nVOLUME cache :", volume},
  };
  for (const auto& c : cases)
    expectRefused(c);

  // The decoder's own account of where the text went wrong follows; only its start is ours.
  for (const std::string arg : {"npm start", "[\"a\"] [\"b\"]", "[\"a\"", "[\"\xff\"]"}) {
    auto got = ParseString(kDir, "USE_IMAGE a\nSTART_WITH " + arg);
    ASSERT_FALSE(got) << Quote(arg);
    EXPECT_TRUE(got.error().message().starts_with(start + "invalid JSON")) << got.error().message();
  }
}

TEST(ParseString, StopSignalAndInit) {
  const Accepted accepted[] = {
      {"USE_IMAGE a\nSTOP_SIGNAL SIGQUIT", {.Image = "a", .StopSignal = 3}},
      {"USE_IMAGE a\nSTOP_SIGNAL quit", {.Image = "a", .StopSignal = 3}},
      {"USE_IMAGE a\nSTOP_SIGNAL SigUsr1", {.Image = "a", .StopSignal = 10}},
      {"USE_IMAGE a\nSTOP_SIGNAL 10", {.Image = "a", .StopSignal = 10}},
      {"USE_IMAGE a\nSTOP_SIGNAL 34", {.Image = "a", .StopSignal = 34}},  // a real-time one
      {"USE_IMAGE a\nINIT on", {.Image = "a", .Init = true}},
      {"USE_IMAGE a\nINIT off", {.Image = "a"}},
      {"INIT on\nSTOP_SIGNAL WINCH\nUSE_IMAGE a", {.Image = "a", .StopSignal = 28, .Init = true}},
  };
  for (const auto& c : accepted)
    expectParses(c);
  const Refused refused[] = {
      {"USE_IMAGE a\nSTOP_SIGNAL SIGFOO",
       "line 2: STOP_SIGNAL \"SIGFOO\" is not a signal name or number"},
      {"USE_IMAGE a\nSTOP_SIGNAL SIG",
       "line 2: STOP_SIGNAL \"SIG\" is not a signal name or number"},
      {"USE_IMAGE a\nSTOP_SIGNAL 9x", "line 2: STOP_SIGNAL \"9x\" is not a signal name or number"},
      {"USE_IMAGE a\nSTOP_SIGNAL 0",
       "line 2: STOP_SIGNAL \"0\" is not a signal number in 1-" + std::to_string(SIGRTMAX)},
      {"USE_IMAGE a\nSTOP_SIGNAL -15",
       "line 2: STOP_SIGNAL \"-15\" is not a signal number in 1-" + std::to_string(SIGRTMAX)},
      {"USE_IMAGE a\nSTOP_SIGNAL 99",
       "line 2: STOP_SIGNAL \"99\" is not a signal number in 1-" + std::to_string(SIGRTMAX)},
      {"USE_IMAGE a\nSTOP_SIGNAL TERM\nSTOP_SIGNAL x", "line 3: STOP_SIGNAL can be set only once"},
      {"USE_IMAGE a\nSTOP_SIGNAL", "line 2: invalid instruction \"STOP_SIGNAL\""},
      {"USE_IMAGE a\nINIT yes", "line 2: INIT expects on or off, got \"yes\""},
      {"USE_IMAGE a\nINIT ON", "line 2: INIT expects on or off, got \"ON\""},
      {"USE_IMAGE a\nINIT on\nINIT on", "line 3: INIT can be set only once"},
  };
  for (const auto& c : refused)
    expectRefused(c);
}

std::string line(std::size_t bytes) {
  return "EXECUTE " + std::string(bytes - 8, 'x');
}

TEST(ParseString, LineLengthLimit) {
  constexpr std::size_t kMax = 65535;
  const std::string tooLong = "bufio.Scanner: token too long";
  const Refused refused[] = {
      {"USE_IMAGE a\n" + line(kMax + 1) + "\n", tooLong},
      {"USE_IMAGE a\n" + line(kMax + 1), tooLong},
      // The carriage return counts: it is only dropped once the line has been read.
      {"USE_IMAGE a\n" + line(kMax) + "\r\n", tooLong},
      {"# " + std::string(70000, '#') + "\nUSE_IMAGE a", tooLong},
      // An overflow wins over a file that would otherwise lack USE_IMAGE...
      {line(kMax + 1), tooLong},
      // ...but not over a failure on an earlier line.
      {"FROM x\n" + line(kMax + 1), "line 1: unknown instruction FROM"},
  };
  for (const auto& c : refused)
    expectRefused(c);

  const std::string longest = line(kMax);
  const std::string accepted[] = {
      "USE_IMAGE a\n" + longest + "\nEXECUTE b\n",
      "USE_IMAGE a\n" + longest,
      "USE_IMAGE a\n" + line(kMax - 1) + "\r\n",
  };
  for (const auto& text : accepted) {
    auto got = ParseString(kDir, text);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_FALSE(got->Cmd.empty());
    EXPECT_GE(got->Cmd.front().size(), kMax - 9);
  }
}

TEST(ParseString, HealthCheck) {
  using std::chrono::milliseconds;
  const auto with = [](HealthCheck h) {
    return File{.Image = "a", .Env = {}, .Health = std::move(h)};
  };
  const Accepted accepted[] = {
      // Without settings: the common tools' defaults.
      {"USE_IMAGE a\nHEALTHCHECK [\"true\"]", with({.cmd = {"true"}})},
      {"USE_IMAGE a\nHEALTHCHECK interval=200ms  timeout=1.5s\tretries=2 start=1m [\"wget\", "
       "\"-q\", "
       "\"http://localhost/\"]",
       with({.interval = milliseconds(200),
             .timeout = milliseconds(1500),
             .retries = 2,
             .start = milliseconds(60000),
             .cmd = {"wget", "-q", "http://localhost/"}})},
      // Any order; start may be zero, and the array may follow a setting without a blank.
      {"USE_IMAGE a\nHEALTHCHECK start=0s retries=10 interval=1h[\"x\"]",
       with({.interval = milliseconds(3600000), .retries = 10, .cmd = {"x"}})},
  };
  for (const auto& c : accepted)
    expectParses(c);

  const Refused refused[] = {
      {"USE_IMAGE a\nHEALTHCHECK true",
       "line 2: HEALTHCHECK expects [interval=D] [timeout=D] [retries=N] [start=D] and the "
       "command as a JSON array of strings"},
      {"USE_IMAGE a\nHEALTHCHECK every=1s [\"x\"]",
       "line 2: HEALTHCHECK setting \"every=1s\" is not one of interval=, timeout=, retries=, "
       "start="},
      {"USE_IMAGE a\nHEALTHCHECK interval [\"x\"]",
       "line 2: HEALTHCHECK setting \"interval\" is not one of interval=, timeout=, retries=, "
       "start="},
      {"USE_IMAGE a\nHEALTHCHECK interval=1s interval=2s [\"x\"]",
       "line 2: HEALTHCHECK interval can be set only once"},
      {"USE_IMAGE a\nHEALTHCHECK interval=30 [\"x\"]",
       "line 2: HEALTHCHECK interval: \"30\" is not a duration such as 30s or 200ms (above zero)"},
      {"USE_IMAGE a\nHEALTHCHECK timeout=0s [\"x\"]",
       "line 2: HEALTHCHECK timeout: \"0s\" is not a duration such as 30s or 200ms (above zero)"},
      {"USE_IMAGE a\nHEALTHCHECK start=-1s [\"x\"]",
       "line 2: HEALTHCHECK start: \"-1s\" is not a duration such as 30s or 200ms"},
      {"USE_IMAGE a\nHEALTHCHECK retries=0 [\"x\"]",
       "line 2: HEALTHCHECK retries: \"0\" is not a whole number of at least 1"},
      {"USE_IMAGE a\nHEALTHCHECK retries=2x [\"x\"]",
       "line 2: HEALTHCHECK retries: \"2x\" is not a whole number of at least 1"},
      {"USE_IMAGE a\nHEALTHCHECK []", "line 2: HEALTHCHECK command must not be empty"},
      {"USE_IMAGE a\nHEALTHCHECK [1]",
       "line 2: HEALTHCHECK command must be a JSON array of strings: cannot decode number into a "
       "string (element 1)"},
      // Once, before the argument is looked at.
      {"USE_IMAGE a\nHEALTHCHECK [\"x\"]\nHEALTHCHECK nonsense",
       "line 3: HEALTHCHECK can be set only once"},
  };
  for (const auto& c : refused)
    expectRefused(c);
}

}  // namespace
}  // namespace vesk::veskfile
