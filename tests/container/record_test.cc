/*
 * Checks how a container record is written as JSON and read back: the exact encoded text for each
 * group of fields, that empty or unset fields are left out, and that decoding skips unknown keys
 * but refuses values of the wrong type. Each test fills a Container, compares EncodeRecord's text
 * with a literal, then passes that text to DecodeRecord and compares the fields that come back.
 * HostVeth is set in the first test but never shows in the text, so it decodes as empty.
 */
#include "container/record.h"

#include <gtest/gtest.h>

namespace vesk::container {
namespace {

TEST(RecordTest, FullRecordBytes) {
  Container c;
  c.ID = "1700000000-123";
  c.Name = "web";
  c.Rootfs = "/var/lib/vesk/containers/1700000000-123";
  c.Image = "alpine";
  c.CopyDir = "/home/u/p";
  c.Workdir = "/app";
  c.Volumes = {{"data", "/var/lib/vesk/volumes/data", "/data"}, {"", "/home/u/p/src", "/src"}};
  c.Network = "vesk0";
  c.Env = {{"Z", "last"}, {"A", "<&>"}};
  c.Cmd = {"sh", "-c", "echo hi"};
  c.CmdPath = "/home/u/p";
  c.Ports = {"8080:80"};
  c.IP = "10.20.1.2";
  c.Pid = 4242;
  c.HostVeth = "veth-not-saved";
  EXPECT_EQ(EncodeRecord(c), R"({
  "id": "1700000000-123",
  "name": "web",
  "rootfs": "/var/lib/vesk/containers/1700000000-123",
  "image": "alpine",
  "copy_dir": "/home/u/p",
  "workdir": "/app",
  "volume": [
    {
      "Name": "data",
      "HostPath": "/var/lib/vesk/volumes/data",
      "ContainerPath": "/data"
    },
    {
      "Name": "",
      "HostPath": "/home/u/p/src",
      "ContainerPath": "/src"
    }
  ],
  "network": "vesk0",
  "env": {
    "A": "\u003c\u0026\u003e",
    "Z": "last"
  },
  "cmd": [
    "sh",
    "-c",
    "echo hi"
  ],
  "cmd_path": "/home/u/p",
  "ports": [
    "8080:80"
  ],
  "ip": "10.20.1.2",
  "pid": 4242
})");

  // The round trip checks volumes, env and pid, and HostVeth must come back empty because the
  // encoder never wrote it.
  auto back = DecodeRecord(EncodeRecord(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Volumes, c.Volumes);
  EXPECT_EQ(back->Env, c.Env);
  EXPECT_EQ(back->Pid, 4242);
  EXPECT_EQ(back->HostVeth, "");
}

// Only the set fields produce keys, in a fixed order, so a default Container encodes to bare
// braces with no newline inside.
TEST(RecordTest, EmptyFieldsAreLeftOut) {
  Container c;
  c.ID = "1-2";
  c.Image = "alpine";
  c.Pid = 7;
  EXPECT_EQ(EncodeRecord(c), "{\n  \"id\": \"1-2\",\n  \"image\": \"alpine\",\n  \"pid\": 7\n}");
  EXPECT_EQ(EncodeRecord(Container{}), "{}");
}

// StopSignal 0 and Init false are the unset values: keys that are absent decode to them, and a
// signal given as a name string instead of a number makes the whole decode fail.
TEST(RecordTest, StopSignalAndInitAreWrittenOnlyWhenSetAndReadBack) {
  Container c;
  c.ID = "1-2";
  c.Pid = 7;
  c.StopSignal = 3;
  c.Init = true;
  const std::string text = EncodeRecord(c);
  EXPECT_EQ(text,
            "{\n  \"id\": \"1-2\",\n  \"pid\": 7,\n  \"stop_signal\": 3,\n  \"init\": true\n}");
  auto back = DecodeRecord(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->StopSignal, 3);
  EXPECT_TRUE(back->Init);
  // A record written before either existed means SIGTERM and the script as process 1.
  auto old = DecodeRecord(R"({"id":"1-2","pid":7})");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->StopSignal, 0);
  EXPECT_FALSE(old->Init);
  EXPECT_FALSE(DecodeRecord(R"({"stop_signal":"SIGQUIT"})"));
}

// Durations are written in milliseconds, so 2 seconds becomes timeout_ms 2000 and 1 second becomes
// start_ms 1000, and the check is nested as an object under health_check.
TEST(RecordTest, HealthCheckIsWrittenOnlyWhenSetAndReadBack) {
  Container c;
  c.ID = "1-2";
  c.Health = veskfile::HealthCheck{std::chrono::milliseconds(100),
                                   std::chrono::seconds(2),
                                   4,
                                   std::chrono::seconds(1),
                                   {"sh", "-c", "true"}};
  const std::string text = EncodeRecord(c);
  EXPECT_EQ(text,
            "{\n  \"id\": \"1-2\",\n  \"health_check\": {\n    \"interval_ms\": 100,\n    "
            "\"timeout_ms\": 2000,\n    \"retries\": 4,\n    \"start_ms\": 1000,\n    \"cmd\": "
            "[\n      \"sh\",\n      \"-c\",\n      \"true\"\n    ]\n  }\n}");
  auto back = DecodeRecord(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Health, c.Health);
  // Without the key, and with one that names no command, there is no check.
  struct Case {
    const char* text;
    bool ok;
  };
  // An empty cmd list or a zero interval still decodes, but Health stays empty; a health_check
  // that is not an object, or a retries given as a string, fails the whole decode.
  for (const Case& tc : {Case{R"({"id":"1-2"})", true},
                         Case{R"({"health_check":{"interval_ms":100,"cmd":[]}})", true},
                         Case{R"({"health_check":{"interval_ms":0,"cmd":["true"]}})", true},
                         Case{R"({"health_check":"true"})", false},
                         Case{R"({"health_check":{"retries":"3","cmd":["true"]}})", false}}) {
    SCOPED_TRACE(tc.text);
    auto decoded = DecodeRecord(tc.text);
    ASSERT_EQ(decoded.has_value(), tc.ok);
    if (decoded) {
      EXPECT_FALSE(decoded->Health.has_value());
    }
  }
}

// Groups are written as a JSON array of numbers, and a string element inside groups fails the
// decode.
TEST(RecordTest, TheImagesUserIsWrittenOnlyWhenSetAndReadBack) {
  Container c;
  c.ID = "1-2";
  c.User = "app";
  c.UID = 1000;
  c.GID = 1001;
  c.Groups = {33, 999};
  const std::string text = EncodeRecord(c);
  EXPECT_EQ(text,
            "{\n  \"id\": \"1-2\",\n  \"user\": \"app\",\n  \"uid\": 1000,\n  \"gid\": 1001,\n  "
            "\"groups\": [\n    33,\n    999\n  ]\n}");
  auto back = DecodeRecord(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->User, "app");
  EXPECT_EQ(back->UID, 1000);
  EXPECT_EQ(back->GID, 1001);
  EXPECT_EQ(back->Groups, c.Groups);
  EXPECT_FALSE(DecodeRecord(R"({"groups":["33"]})"));
}

// A volume entry with no HostPath decodes with it empty; a string pid, a volume element that is
// not an object, and truncated JSON each fail.
TEST(RecordTest, ReaderIgnoresUnknownKeysAndRejectsWrongTypes) {
  auto ok = DecodeRecord(R"({"id":"1-2","future":{"x":1},"volume":[{"Name":"n"}]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ID, "1-2");
  ASSERT_EQ(ok->Volumes.size(), 1u);
  EXPECT_EQ(ok->Volumes[0].HostPath, "");
  EXPECT_FALSE(DecodeRecord(R"({"pid":"12"})"));
  EXPECT_FALSE(DecodeRecord(R"({"volume":["x"]})"));
  EXPECT_FALSE(DecodeRecord(R"({"id":"1-2")"));
}

// Here shortID cuts 1700000000-4294967295 to its first twelve characters and leaves the shorter
// 1-2 unchanged, while networkName gives vesk0 when Network is empty.
TEST(RecordTest, HelpersForNamesAndNetworks) {
  EXPECT_EQ(shortID("1700000000-4294967295"), "1700000000-4");
  EXPECT_EQ(shortID("1-2"), "1-2");
  Container c;
  EXPECT_EQ(networkName(c), "vesk0");
  c.Network = "backend";
  EXPECT_EQ(networkName(c), "backend");
}

}  // namespace
}  // namespace vesk::container
