/*
 * Checks the small desktop helpers against fixed cases: Windows path joining and parents, telling
 * program paths from bare names, command-line quoting, strict Base64, whitespace and case helpers,
 * and UTF-8/UTF-16 conversion. The quoting test does not compare strings. It builds a line, splits
 * it again with SplitArgs, which follows the child's parsing rules, and expects the original
 * arguments back.
 */
#include <gtest/gtest.h>

#include "desktop/cmdline.h"
#include "desktop/text.h"
#include "desktop/winpath.h"
#include "util/base64.h"
#include "util/wide.h"

namespace vesk::desktop {
namespace {

TEST(WinPath, JoinDirAndClean) {
  struct Case {
    std::string_view a, b, joined;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"C:\\Users\\u\\AppData\\Local", "Vesk", "C:\\Users\\u\\AppData\\Local\\Vesk"},
           {"C:\\Temp\\", "Vesk", "C:\\Temp\\Vesk"},
           {"C:/Temp//x/", "..\\Vesk", "C:\\Temp\\Vesk"},
           {"C:\\", "vesk.exe", "C:\\vesk.exe"},
           {"\\\\srv\\share", "x", "\\\\srv\\share\\x"},
           {"", "a", "a"},
       }) {
    // Join also cleans: forward slashes, doubled separators and ".." are resolved.
    EXPECT_EQ(winpath::Join(c.a, c.b), c.joined) << c.a << " + " << c.b;
  }
  struct DirCase {
    std::string_view path, dir;
  };
  for (const DirCase& c : std::initializer_list<DirCase>{
           {"C:\\a\\b", "C:\\a"},
           {"C:\\a", "C:\\"},
           {"C:\\", "C:\\"},
           {"D:/x/y/", "D:\\x\\y"},
           {"\\\\srv\\share\\x", "\\\\srv\\share\\"},
           {"rel", "."},
       }) {
    // A root is its own parent, and a bare relative name has "." as its parent.
    EXPECT_EQ(winpath::Dir(c.path), c.dir) << c.path;
  }
  // A program named by its path is not looked up on the search path (which may be unset).
  for (const std::string_view path : {"C:\\Vesk\\VeskApp.exe", "D:x.exe", "\\\\srv\\s\\a.exe",
                                      "C:/Windows/system32/cmd.exe", "sub\\tool.exe"}) {
    EXPECT_TRUE(winpath::IsPathName(path)) << path;
  }
  for (const std::string_view name : {"wsl.exe", "taskkill.exe", "powershell"}) {
    EXPECT_FALSE(winpath::IsPathName(name)) << name;
  }
}

// The parsing rules of CommandLineToArgvW for the arguments after the program name.
std::vector<std::string> SplitArgs(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    // Skips the blanks between arguments.
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    // Blanks end an argument only outside quotes.
    for (; i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t')); ++i) {
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++slashes;
        ++i;
      }
      // A run of backslashes before a quote gives half as many backslashes. An odd run makes the
      // quote literal, while an even run toggles quoting: \" yields a quote, and \\" yields one
      // backslash and opens or closes quotes.
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
      } else {
        // Backslashes not followed by a quote are kept as they are.
        arg.append(slashes, '\\');
        if (i >= line.size()) break;
        if (!quoted && (line[i] == ' ' || line[i] == '\t')) break;
        arg += line[i];
      }
    }
    // Pushed even when empty, so "" yields an empty argument.
    out.push_back(arg);
  }
  return out;
}

TEST(CommandLine, ArgumentsSurviveTheChildsParsing) {
  // Covers an empty argument, an embedded quote, a spaced path ending in a backslash, a tab,
  // backslash and quote runs, and non-ASCII text.
  const std::vector<std::string> args = {
      "-d",        "My Distro",      "",      "a\"b",     "C:\\dir with\\", "tab\there",
      "trail\\\\", "\\\"quoted\\\"", "plain", "ends\\\"", "Проект на диске"};
  const std::string line = CommandLine("wsl.exe", args);
  ASSERT_TRUE(line.starts_with("wsl.exe "));
  // 8 is the length of "wsl.exe ", so only the arguments reach SplitArgs.
  EXPECT_EQ(SplitArgs(std::string_view(line).substr(8)), args) << line;
}

TEST(CommandLine, QuotesOnlyWhenNeeded) {
  EXPECT_EQ(QuoteArg("--cd"), "--cd");
  EXPECT_EQ(QuoteArg("C:\\proj"), "C:\\proj");
  EXPECT_EQ(QuoteArg("My Distro"), "\"My Distro\"");
  EXPECT_EQ(QuoteArg(""), "\"\"");
  // The trailing backslash is doubled inside quotes so it does not escape the closing quote.
  EXPECT_EQ(QuoteArg("C:\\a b\\"), "\"C:\\a b\\\\\"");
}

TEST(Base64, RoundTripsAndRejectsNonCanonicalText) {
  for (std::string_view plain : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\x00\xff\x10"}) {
    const std::string enc = Base64Encode(plain);
    EXPECT_EQ(Base64Decode(enc), std::string(plain)) << enc;
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  // Line breaks inside the text are skipped.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy"), "foobar");
  // The rejected inputs are missing padding, padding in the middle, excess padding, a character
  // outside the alphabet, data after padding, and the URL-safe alphabet.
  for (std::string_view bad : {"Zm8", "Zm=8", "Z===", "Zm9v!mFy", "Zm8=Zm8=", "-_=="}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

TEST(Text, TrimFieldsAndLowerCase) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  // No-break space and ideographic space count as blanks too.
  EXPECT_EQ(TrimSpace("\u00a0x\u3000"), "x");
  EXPECT_EQ(Fields("  Ubuntu 22.04 LTS\tRunning  2 "),
            (std::vector<std::string>{"Ubuntu", "22.04", "LTS", "Running", "2"}));
  EXPECT_TRUE(Fields(" \r ").empty());
  EXPECT_EQ(ToLower("Виртуализация REBOOT Ёж"), "виртуализация reboot ёж");
  // Unlike ToLower, only ASCII letters change, so "Я" stays upper case.
  EXPECT_EQ(LowerASCII("WSL_utf8=Я"), "wsl_utf8=Я");
}

TEST(Wide, ConvertsBothWaysIncludingSurrogatePairs) {
  const std::string text = "C:\\Пользователи\\😀";
  const std::u16string wide = Utf16(text);
  // 3 units for "C:\", 12 for the Cyrillic letters, 1 for the backslash and 2 for the emoji's
  // surrogate pair.
  EXPECT_EQ(wide.size(), 3u + 12u + 1u + 2u);
  EXPECT_EQ(Utf8(wide), text);
  // A lone high surrogate becomes U+FFFD.
  EXPECT_EQ(Utf8(std::u16string{u'a', char16_t(0xD800), u'b'}), "a\uFFFDb");
  EXPECT_EQ(Utf16("\xff"), std::u16string{char16_t(0xFFFD)});
}

}  // namespace
}  // namespace vesk::desktop
