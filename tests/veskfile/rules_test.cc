/*
 * Table-driven tests for the helpers in rules.h that read single VeskFile instructions. They cover
 * splitting a line into name and argument, Unicode white-space trimming, the name regexes, and
 * cleaning container and host paths. They also cover KEY=value splitting, port mappings in their
 * text and structured forms, host-path detection and volume parsing. Each row names its input
 * through Quote, so a failure shows which case broke.
 */
#include "veskfile/rules.h"

#include <gtest/gtest.h>

#include <string>

#include "printers.h"
#include "util/quote.h"
#include "util/utf8.h"
#include "veskfile/file.h"

namespace vesk::veskfile {
namespace {

// Project directory for host paths, so "../up" in a volume resolves to "/home/dev/up".
const std::string kDir = "/home/dev/proj";

TEST(Rules, SplitInstruction) {
  struct Case {
    std::string line, name, arg, error;
  };
  const Case cases[] = {
      {"USE_IMAGE alpine", "USE_IMAGE", "alpine", ""},
      {"EXECUTE\t  a  b", "EXECUTE", "a  b", ""},
      {"A\tB C", "A", "B C", ""},
      {"EXECUTE \u00a0x\u2003", "EXECUTE", "x", ""},
      {"EXECUTE", "", "", "invalid instruction \"EXECUTE\""},
      {"EXECUTE\u00a0x", "", "", "invalid instruction \"EXECUTE\\u00a0x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.line));
    auto got = splitInstruction(c.line);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->arg, c.arg);
  }
}

TEST(Rules, TrimSpaceUsesUnicodeWhiteSpace) {
  // U+0085 counts as white space but U+200B does not. Invalid UTF-8 is left alone, including lone
  // 0xC2 or 0xA0, the two bytes that together encode U+00A0.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n\v\f x y \u0085", "x y"},
      {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u00a0", "x"},
      {"\u00a0", ""},
      // Not white space: zero-width space, invalid bytes, and halves of an encoded blank.
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"\xff x \xff", "\xff x \xff"},
      {"\xa0x\xc2", "\xa0x\xc2"},
      {" \xc2", "\xc2"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(utf8::TrimSpace(in), want) << Quote(in);
}

TEST(Rules, NamePatternsMatchWholeArgument) {
  struct Case {
    const std::regex& pattern;
    std::string text;
    bool ok;
  };
  // The limits are counted in total length. Network names take a letter plus 14 more characters
  // (16 fails), image names 128, and volume names 64. "net\n" failing shows that a trailing
  // newline is not accepted by the whole-string match.
  const Case cases[] = {
      {networkNamePattern(), "a", true},
      {networkNamePattern(), "A" + std::string(14, '_'), true},
      {networkNamePattern(), "net-1_x", true},
      {networkNamePattern(), "a" + std::string(15, 'b'), false},
      {networkNamePattern(), "1net", false},
      {networkNamePattern(), "_net", false},
      {networkNamePattern(), "", false},
      {networkNamePattern(), "net\n", false},
      {networkNamePattern(), "n\u00e9t", false},
      {imageNamePattern(), "alpine", true},
      {imageNamePattern(), "0" + std::string(127, '.'), true},
      {imageNamePattern(), "0" + std::string(128, 'a'), false},
      {imageNamePattern(), "node-20.x_lts", true},
      {imageNamePattern(), "-alpine", false},
      {imageNamePattern(), "alpine:3", false},
      {imageNamePattern(), "lib/alpine", false},
      {imageNamePattern(), "alpine\n", false},
      {volumeNamePattern(), "cache", true},
      {volumeNamePattern(), "9" + std::string(63, '-'), true},
      {volumeNamePattern(), "9" + std::string(64, 'a'), false},
      {volumeNamePattern(), ".", false},
      {volumeNamePattern(), "a b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matches(c.pattern, c.text), c.ok) << Quote(c.text);
}

TEST(Rules, ContainerPath) {
  // Empty or "." gives "/app", and relative paths are rooted at "/". Backslashes become slashes,
  // so "C:\Users\me" gives "/C:/Users/me". A ".." above the root stays at "/".
  const std::pair<std::string, std::string> cases[] = {
      {"", "/app"},
      {" . ", "/app"},
      {"data", "/data"},
      {"./src/", "/src"},
      {"..\\x", "/x"},
      {"C:\\Users\\me", "/C:/Users/me"},
      {"/a//b/../c/.", "/a/c"},
      {"/", "/"},
      {"..", "/"},
      {"\u00a0/srv\t", "/srv"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(containerPath(in), want) << Quote(in);
}

TEST(Rules, ResolveHostPath) {
  struct Case {
    std::string dir, text, want;
  };
  // Text after trimming that is empty or "." returns dir untouched, trailing slash included.
  // Anything else is joined and cleaned, and absolute text ignores dir. A relative dir stays
  // relative, so "proj" joined with ".." gives ".".
  const Case cases[] = {
      {kDir, "", kDir},
      {kDir, " . ", kDir},
      // The project directory is returned as given for ".", but cleaned once joined.
      {"/home/dev/proj/", ".", "/home/dev/proj/"},
      {"/home/dev/proj/", "./", "/home/dev/proj"},
      {kDir, "sub/", "/home/dev/proj/sub"},
      {kDir, "../other", "/home/dev/other"},
      {kDir, "../../../../..", "/"},
      {kDir, "/abs//p/../q", "/abs/q"},
      {"proj", "x", "proj/x"},
      {"proj", "..", "."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolveHostPath(c.dir, c.text), c.want) << Quote(c.dir) << " " << Quote(c.text);
}

TEST(Rules, SplitKV) {
  struct Case {
    std::string arg, key, value;
  };
  // The split is at whichever of '=' or ':' comes first, so "A:b=c" gives A and "b=c" while PATH
  // keeps its colons. Key and value are not trimmed, and either may be empty.
  const Case cases[] = {
      {"A=1", "A", "1"},     {"A:1", "A", "1"},     {"PATH=/bin:/usr/bin", "PATH", "/bin:/usr/bin"},
      {"A:b=c", "A", "b=c"}, {"A= b ", "A", " b "}, {" A =b", " A ", "b"},
      {"=x", "", "x"},       {"A=", "A", ""},
  };
  for (const auto& c : cases) {
    auto got = splitKV(c.arg);
    ASSERT_TRUE(got) << Quote(c.arg);
    EXPECT_EQ(got->first, c.key) << Quote(c.arg);
    EXPECT_EQ(got->second, c.value) << Quote(c.arg);
  }
  auto none = splitKV("NOSEP");
  ASSERT_FALSE(none);
  // The message names SET_ENV, the instruction this split serves.
  EXPECT_EQ(none.error().message(), "SET_ENV expects KEY=value or KEY:value");
}

TEST(Rules, ParsePort) {
  const std::pair<std::string, std::string> cases[] = {
      {"80:80", "80:80"},
      {"08080 : 0080", "8080:80"},
      {"1:65535", "1:65535"},
      {"\t3000\t:\t3000\t", "3000:3000"},
      {"+80:80", "80:80"},
      {"80", "OPEN_PORT expects host:container, got \"80\""},
      {"", "OPEN_PORT expects host:container, got \"\""},
      {":80", "host port: \"\" is not a port in 1-65535"},
      {" :80", "host port: \" \" is not a port in 1-65535"},
      {"0:80", "host port: \"0\" is not a port in 1-65535"},
      {"-1:80", "host port: \"-1\" is not a port in 1-65535"},
      {"-0:80", "host port: \"-0\" is not a port in 1-65535"},
      {"+:80", "host port: \"+\" is not a port in 1-65535"},
      {"0x50:80", "host port: \"0x50\" is not a port in 1-65535"},
      {"8_080:80", "host port: \"8_080\" is not a port in 1-65535"},
      {"99999999999999999999:80", "host port: \"99999999999999999999\" is not a port in 1-65535"},
      {"80:65536", "container port: \"65536\" is not a port in 1-65535"},
      {"80:8 0", "container port: \"8 0\" is not a port in 1-65535"},
      {"80:\u0661", "container port: \"\u0661\" is not a port in 1-65535"},
      // A host address and a protocol: every address and TCP store as they always did.
      {"127.0.0.1:8081:3000", "127.0.0.1:8081:3000"},
      {" 192.168.1.20 : 08081 : 3000 ", "192.168.1.20:8081:3000"},
      {"0.0.0.0:8080:80", "8080:80"},
      {"8080:80/tcp", "8080:80"},
      {"0.0.0.0:8080:80/tcp", "8080:80"},
      {"5353:53/udp", "5353:53/udp"},
      {"127.0.0.1:5353:53 / udp", "127.0.0.1:5353:53/udp"},
      {"8080:80/sctp", "protocol: \"sctp\" is not tcp or udp"},
      {"8080:80/", "protocol: \"\" is not tcp or udp"},
      {"8080:80/TCP", "protocol: \"TCP\" is not tcp or udp"},
      {"80/udp", "OPEN_PORT expects host:container, got \"80/udp\""},
      {"127.1:8081:3000", "host address: \"127.1\" is not an IPv4 address"},
      {"256.0.0.1:8081:3000", "host address: \"256.0.0.1\" is not an IPv4 address"},
      {"::1:8081:3000", "host port: \"\" is not a port in 1-65535"},
      {"127.0.0.1:8081", "host port: \"127.0.0.1\" is not a port in 1-65535"},
      {"127.0.0.1:8081:3000:1", "container port: \"3000:1\" is not a port in 1-65535"},
  };
  for (const auto& [arg, want] : cases) {
    auto got = parsePort(arg);
    // One column holds either the normalized text or the error message, so both outcomes compare
    // as strings.
    EXPECT_EQ(got ? *got : got.error().message(), want) << Quote(arg);
  }
}

TEST(Rules, IsHostPath) {
  // Only a leading "/", "./" or "../" marks a host path. Bare "." and "..", "~/x" and relative
  // names are not host paths.
  const std::pair<std::string, bool> cases[] = {
      {"/x", true},   {"./x", true}, {"../x", true}, {".", false}, {"..", false},
      {"x/y", false}, {".x", false}, {"~/x", false}, {"", false},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(isHostPath(in), want) << Quote(in);
}

TEST(Rules, ParseVolume) {
  const std::string usage = "VOLUME expects name:container, host:container, or a container path";
  struct Case {
    std::string arg;
    Volume want;
    std::string error;
  };
  // Text before the first colon that is a host path gives a bind mount resolved against kDir. Any
  // other text there is a volume name checked against the name rule, and a lone argument gives an
  // anonymous volume via containerPath. An empty side gives the usage message. "." and ".." are
  // not host paths, so they fail as names.
  const Case cases[] = {
      {"/data", {VolumeAnonymous, "", "", "/data"}, ""},
      {"data/", {VolumeAnonymous, "", "", "/data"}, ""},
      {".", {VolumeAnonymous, "", "", "/app"}, ""},
      {"cache:/root/.cache", {VolumeNamed, "cache", "", "/root/.cache"}, ""},
      {" my.cache-1 : cache ", {VolumeNamed, "my.cache-1", "", "/cache"}, ""},
      {"./db:/var/lib/db", {VolumeBind, "", "/home/dev/proj/db", "/var/lib/db"}, ""},
      {"../up:/x", {VolumeBind, "", "/home/dev/up", "/x"}, ""},
      {"/srv//a/:/x", {VolumeBind, "", "/srv/a", "/x"}, ""},
      // Only the first colon separates; the rest belongs to the mount point.
      {"cache:/a:b", {VolumeNamed, "cache", "", "/a:b"}, ""},
      {":/data", {}, usage},
      {"cache:", {}, usage},
      {" : ", {}, usage},
      {".:/src", {}, "volume name \".\" is not allowed"},
      {"..:/src", {}, "volume name \"..\" is not allowed"},
      {"-cache:/x", {}, "volume name \"-cache\" is not allowed"},
      {"a" + std::string(64, 'b') + ":/x",
       {},
       "volume name \"a" + std::string(64, 'b') + "\" is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.arg));
    auto got = parseVolume(kDir, c.arg);
    if (!c.error.empty()) {
      // The streamed operand is evaluated only when the assertion fails, that is when got holds a
      // value, so dereferencing it there is valid.
      ASSERT_FALSE(got) << ::testing::PrintToString(*got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// The one reading of "host:container", shared by the VeskFile and the saved container records.
TEST(Rules, ParsePortReadsBothSidesOrSaysWhichIsWrong) {
  struct Case {
    std::string text;
    int host, container;
    std::string error;
    // Rows that list only ports expect these defaults back.
    std::string address = "0.0.0.0", protocol = "tcp";
  };
  const Case cases[] = {
      {"8080:80", 8080, 80, ""},
      {" 08080 : +80 ", 8080, 80, ""},
      {"65535:1", 65535, 1, ""},
      {"127.0.0.1:8081:3000", 8081, 3000, "", "127.0.0.1"},
      {"5353:53/udp", 5353, 53, "", "0.0.0.0", "udp"},
      {"10.0.0.5:5353:53/udp", 5353, 53, "", "10.0.0.5", "udp"},
      {"80", 0, 0, "OPEN_PORT expects host:container, got \"80\""},
      {"0:80", 0, 0, "host port: \"0\" is not a port in 1-65535"},
      {"80:-1", 0, 0, "container port: \"-1\" is not a port in 1-65535"},
      {"80:80:80", 0, 0, "container port: \"80:80\" is not a port in 1-65535"},
  };
  for (const auto& c : cases) {
    // ParsePort returns the mapping's fields, while parsePort above returns normalized text.
    auto got = ParsePort(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(got->host, c.host) << c.text;
      EXPECT_EQ(got->container, c.container) << c.text;
      EXPECT_EQ(got->address, c.address) << c.text;
      EXPECT_EQ(got->protocol, c.protocol) << c.text;
      // What a record stores reads back to the same mapping and the same text.
      auto again = ParsePort(got->Text());
      ASSERT_TRUE(again) << got->Text();
      EXPECT_EQ(again->Text(), got->Text());
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace vesk::veskfile
