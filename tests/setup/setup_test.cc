/*
 * Tests the setup program's helpers: argument parsing, loading the embedded assets through a
 * lookup function, building the parameters for a relaunch, and the page texts and default install
 * folder. Each test checks results against fixed expected strings, so quoting and escaping are
 * pinned down byte for byte.
 */
#include "setup/setup.h"

#include <gtest/gtest.h>

#include "installer/install_fixture.h"

namespace vesk::setup {
namespace {

using Strings = std::vector<std::string>;

// The parser reads left to right and a later flag overrides an earlier one, so "--dir A --dir B"
// keeps "B". A flag at the end with no value after it is dropped, and a stray word such as "extra"
// is ignored.
TEST(ParseArgs, LeftToRightWithValuelessFlagsIgnored) {
  struct Case {
    Strings args;
    bool install;
    std::string dir, lang;
  };
  // The last case shows that the word after "--dir" is taken as its value even when it looks like
  // a flag. The directory becomes "--install" and install stays false.
  for (const Case& c : std::initializer_list<Case>{
           {{}, false, "", ""},
           {{"--install", "--dir", "D:\\Vesk", "--lang", "en"}, true, "D:\\Vesk", "en"},
           {{"--dir"}, false, "", ""},
           {{"--lang", "de", "--dir"}, false, "", "de"},
           {{"--dir", "A", "--dir", "B", "extra", "--install"}, true, "B", ""},
           {{"--dir", "--install"}, false, "--install", ""},
       }) {
    const Args a = parseArgs(c.args);
    EXPECT_EQ(a.install, c.install);
    EXPECT_EQ(a.dir, c.dir);
    EXPECT_EQ(a.lang, c.lang);
  }
}

// The lookup lambda stands in for the installer's embedded resources. Icon is not among the six
// names, so it stays empty even when loading succeeds.
TEST(LoadEmbedded, SixAssetsInOrderAndTheFirstMissingNamed) {
  std::map<std::string, std::string, std::less<>> assets = {
      {"assets/vesk.exe", "cli"},           {"assets/VeskApp.exe", "app"},
      {"assets/vesk-linux", "vesk"},        {"assets/veskd-linux", "veskd"},
      {"assets/bootstrap.sh", "#!/bin/sh"}, {"assets/VeskUninstall.exe", "un"}};
  const auto find = [&](std::string_view name) -> std::optional<std::string> {
    const auto it = assets.find(name);
    if (it == assets.end()) return std::nullopt;
    return it->second;
  };
  const auto f = loadEmbedded(find);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->WindowsCLI, "cli");
  EXPECT_EQ(f->WindowsApp, "app");
  EXPECT_EQ(f->LinuxCLI, "vesk");
  EXPECT_EQ(f->LinuxDaemon, "veskd");
  EXPECT_EQ(f->Bootstrap, "#!/bin/sh");
  EXPECT_EQ(f->Uninstall, "un");
  EXPECT_EQ(f->Icon, "");
  // Two assets are removed, but the message names only veskd-linux. The assets are loaded in order
  // and loading stops at the first one missing.
  assets.erase("assets/veskd-linux");
  assets.erase("assets/VeskUninstall.exe");
  const auto missing = loadEmbedded(find);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "в установщике нет файла assets/veskd-linux");
}

TEST(RelaunchParams, EachValueArrivesAsOneArgument) {
  EXPECT_EQ(relaunchParams("C:\\Users\\Home User\\AppData\\Local\\Vesk", "ru"),
            "--install --dir \"C:\\Users\\Home User\\AppData\\Local\\Vesk\" --lang ru");
  // A path with no space is passed bare. Quotes are added only when a value contains a space.
  EXPECT_EQ(relaunchParams("D:\\Vesk", "en"), "--install --dir D:\\Vesk --lang en");
  // A trailing backslash inside quotes is doubled so the quote still closes the argument.
  EXPECT_EQ(relaunchParams("D:\\My Folder\\", "de"),
            "--install --dir \"D:\\My Folder\\\\\" --lang de");
  // An embedded quote is escaped with a backslash instead of being wrapped in quotes. The
  // backslash before "a" stays single because it is not next to the quote.
  EXPECT_EQ(relaunchParams("D:\\a\"b", "uk"), "--install --dir D:\\a\\\"b --lang uk");
}

TEST(Texts, LogoMarkAutoScriptBrowseTitleAndDefaultFolder) {
  // The check only looks at the prefix: rfind at position 0 matches only at the start of the
  // string.
  EXPECT_EQ(withLogo("__LOGO__").rfind("data:image/png;base64,", 0), 0u);
  EXPECT_NE(PageHTML().find("__LOGO__"), std::string_view::npos);

  // In the JavaScript string literal, backslashes are doubled and quotes are escaped, while the
  // Cyrillic text passes through unchanged.
  EXPECT_EQ(autoScript("D:\\Мой \"Vesk\"", "en"),
            "window.__autoDir = \"D:\\\\Мой \\\"Vesk\\\"\"; window.__autoLang = \"en\";");
  EXPECT_EQ(browseTitle("ru"), "Куда установить Vesk");
  EXPECT_EQ(browseTitle("en"), "Where to install Vesk");
  EXPECT_EQ(browseTitle("de"), "Wohin Vesk installieren");
  EXPECT_EQ(browseTitle("uk"), "Куди встановити Vesk");

  desktop::testing::FakeHost m;
  EXPECT_EQ(defaultInstallDir(m.host), "C:\\Users\\u\\AppData\\Local\\Vesk");
  // An empty LOCALAPPDATA is not used. The folder then falls under Temp in the same fake profile.
  m.env.Setenv("LOCALAPPDATA", "");
  EXPECT_EQ(defaultInstallDir(m.host), "C:\\Users\\u\\AppData\\Local\\Temp\\Vesk");
}

}  // namespace
}  // namespace vesk::setup
