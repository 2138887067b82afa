/*
 * Tests where settings live, the exact JSON that SaveSettings writes, and how LoadSettings treats
 * bad input, each through the fake host's file map. Each save here writes traySet as true and
 * replaces an unknown theme or language with dark and ru. Loading falls back to all defaults on
 * any unreadable document. The token is stored only in sealed form and is dropped on load when it
 * cannot be unsealed.
 */
#include "desktop/settings.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "util/base64.h"

namespace vesk::desktop {
namespace {

using testing::FakeHost;

constexpr std::string_view kPath = "C:\\Users\\u\\AppData\\Local\\Vesk\\settings.json";

class SettingsTest : public ::testing::Test {
 protected:
  // Store and Stored touch the fake file map directly. Stored inserts an empty entry when no file
  // exists.
  void Store(std::string_view json) { fake.files.files[std::string(kPath)] = json; }
  std::string Stored() { return fake.files.files[std::string(kPath)]; }
  FakeHost fake;
};

TEST_F(SettingsTest, AppDirFollowsLocalAppDataElseTheTemporaryFolder) {
  EXPECT_EQ(appDir(fake.host), "C:\\Users\\u\\AppData\\Local\\Vesk");
  EXPECT_EQ(settingsPath(fake.host), kPath);
  // An empty LOCALAPPDATA counts as unset, so the folder moves under the fake's temporary folder.
  fake.env.Setenv("LOCALAPPDATA", "");
  EXPECT_EQ(appDir(fake.host), "C:\\Users\\u\\AppData\\Local\\Temp\\Vesk");
}

TEST_F(SettingsTest, SaveWritesExactBytesInKeyOrder) {
  // Default settings hold no email or token, so those keys are left out. The keys come in a fixed
  // order with a two-space indent and no final line break.
  ASSERT_TRUE(SaveSettings(fake.host, Settings{}));
  EXPECT_EQ(
      Stored(),
      "{\n  \"theme\": \"dark\",\n  \"tray\": true,\n  \"traySet\": true,\n  \"lang\": \"ru\"\n}");
  EXPECT_TRUE(fake.files.IsDir("C:\\Users\\u\\AppData\\Local\\Vesk"));

  Settings s;
  s.Theme = "light";
  s.Tray = false;
  s.Lang = "uk";
  s.Email = "a<b>@x.org";
  s.Token = "tok&en";
  ASSERT_TRUE(SaveSettings(fake.host, s));
  const std::string sealed = Base64Encode("sealed:ne&kot");
  EXPECT_EQ(Stored(),
            "{\n  \"theme\": \"light\",\n  \"tray\": false,\n  \"traySet\": true,\n"
            "  \"lang\": \"uk\",\n  \"email\": \"a\\u003cb\\u003e@x.org\",\n"
            "  \"token\": \"" +
                sealed + "\"\n}");
  EXPECT_EQ(Stored().find("tok&en"), std::string::npos);
}

TEST_F(SettingsTest, SaveNormalisesLanguageAndTheme) {
  Settings s;
  s.Lang = "fr";
  s.Theme = "blue";
  ASSERT_TRUE(SaveSettings(fake.host, s));
  EXPECT_NE(Stored().find("\"lang\": \"ru\""), std::string::npos);
  EXPECT_NE(Stored().find("\"theme\": \"dark\""), std::string::npos);
  EXPECT_NE(Stored().find("\"traySet\": true"), std::string::npos);
  EXPECT_EQ(Stored().find("email"), std::string::npos);
  EXPECT_EQ(Stored().find("token"), std::string::npos);
}

TEST_F(SettingsTest, SaveReportsFolderAndWriteFailures) {
  // The folder error's message is returned unchanged, and the write error's message is returned
  // the same way.
  fake.files.mkdirError = Error("access is denied");
  auto saved = SaveSettings(fake.host, Settings{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "access is denied");
  fake.files.mkdirError.reset();
  fake.files.writeError = Error("disk full");
  saved = SaveSettings(fake.host, Settings{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "disk full");
}

TEST_F(SettingsTest, LoadRules) {
  struct Case {
    std::string_view name, json, theme, lang;
    bool tray;
    std::string_view email;
  };
  // Keys match in any letter case but values do not, so "Light" and "EN" fall back to the
  // defaults. Tray is ignored unless traySet is true. One field of the wrong type discards the
  // whole document, lang "de" included. In every case here, the load reports TraySet false.
  for (const Case& c : std::initializer_list<Case>{
           {"missing file", "", "dark", "ru", true, ""},
           {"capitals and no traySet", R"({"theme":"Light","lang":"EN","tray":false})", "dark",
            "ru", true, ""},
           {"traySet believes tray", R"({"theme":"light","tray":false,"traySet":true,"lang":"de"})",
            "light", "de", false, ""},
           {"wrong type gives all defaults", R"({"lang":"de","tray":"no","traySet":true})", "dark",
            "ru", true, ""},
           {"not JSON", "{theme", "dark", "ru", true, ""},
           {"keys in any letter case", R"({"THEME":"light","TraySet":true,"tray":false})", "light",
            "ru", false, ""},
           {"email trimmed", R"({"email":"  me@x.org \n","lang":"uk"})", "dark", "uk", true,
            "me@x.org"},
           {"null document", "null", "dark", "ru", true, ""},
       }) {
    // An empty json here means no file at all, not an empty file.
    if (c.json.empty()) {
      fake.files.files.clear();
    } else {
      Store(c.json);
    }
    const Settings s = LoadSettings(fake.host);
    EXPECT_EQ(s.Theme, c.theme) << c.name;
    EXPECT_EQ(s.Lang, c.lang) << c.name;
    EXPECT_EQ(s.Tray, c.tray) << c.name;
    EXPECT_EQ(s.Email, c.email) << c.name;
    EXPECT_FALSE(s.TraySet) << c.name;
    EXPECT_EQ(s.Token, "") << c.name;
  }
}

TEST_F(SettingsTest, TrayChoiceSurvivesLoadAndSave) {
  // Load takes the tray choice because traySet is true, and Save writes traySet true again, so
  // tray false survives the round trip.
  Store(R"({"theme":"dark","tray":false,"traySet":true,"lang":"ru"})");
  Settings s = LoadSettings(fake.host);
  EXPECT_FALSE(s.Tray);
  ASSERT_TRUE(SaveSettings(fake.host, s));
  EXPECT_FALSE(LoadSettings(fake.host).Tray);
}

TEST_F(SettingsTest, TokenIsSealedOnDiskAndLostWhenItCannotBeUnsealed) {
  Settings s;
  s.Email = "me@x.org";
  s.Token = "secret-token";
  ASSERT_TRUE(SaveSettings(fake.host, s));
  EXPECT_EQ(Stored().find("secret-token"), std::string::npos);
  const Settings back = LoadSettings(fake.host);
  EXPECT_EQ(back.Token, "secret-token");
  EXPECT_EQ(back.Email, "me@x.org");

  // Text that is not Base64, Base64 that was never sealed, and an empty token all load as no
  // token, while the email is kept.
  for (std::string_view token : {"not base64!", "c2VjcmV0",  // Base64 of plain, unsealed data
                                 ""}) {
    Store(fmt::format(R"({{"email":"me@x.org","token":"{}"}})", token));
    const Settings l = LoadSettings(fake.host);
    EXPECT_EQ(l.Token, "") << token;
    EXPECT_EQ(l.Email, "me@x.org") << token;
  }
}

}  // namespace
}  // namespace vesk::desktop
