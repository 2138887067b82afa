/*
 * Reads and writes the desktop settings record in settings.json under the per-user application
 * folder. LoadSettings parses the JSON into Stored, then normalises each field and unseals the
 * token. SaveSettings normalises the record, seals the token, creates the folder and writes the
 * whole record.
 */
#include "desktop/settings.h"

#include "desktop/lang.h"
#include "desktop/text.h"
#include "desktop/winpath.h"
#include "util/base64.h"
#include "util/gojson.h"
#include "util/jsondecode.h"

namespace vesk::desktop {
namespace {

// A null value leaves target untouched and still counts as decoded; any other non-boolean fails
// the whole record.
json::Field Bool(std::string_view key, bool& target) {
  return {key, [&target](const json::Value& v) {
            if (v.is_null()) return true;
            if (!v.is_boolean()) return false;
            target = v.get<bool>();
            return true;
          }};
}

struct Stored {
  std::string theme;
  bool tray = false;
  bool traySet = false;
  std::string lang;
  std::string email;
  std::string token;
};

// A parse failure or a field of the wrong type rejects the file, so LoadSettings falls back to all
// the defaults.
bool Decode(std::string_view text, Stored& out) {
  const auto value = json::Parse(text);
  if (!value) return false;
  return json::DecodeObject(*value, {json::Str("theme", out.theme), Bool("tray", out.tray),
                                     Bool("traySet", out.traySet), json::Str("lang", out.lang),
                                     json::Str("email", out.email), json::Str("token", out.token)})
      .has_value();
}

// Empty text, bad Base64 or a failed unprotect all give an empty token.
std::string Unseal(Host& host, const std::string& stored) {
  if (stored.empty()) return {};
  const auto sealed = Base64Decode(stored);
  if (!sealed) return {};
  auto plain = host.protection.Unprotect(*sealed);
  return plain ? std::move(*plain) : std::string();
}

}  // namespace

std::string appDir(Host& host) {
  std::string base = host.env.Getenv("LOCALAPPDATA");
  if (base.empty()) base = host.env.TempDir();
  return winpath::Join(base, "Vesk");
}

std::string settingsPath(Host& host) {
  return winpath::Join(appDir(host), "settings.json");
}

Settings LoadSettings(Host& host) {
  Settings s;
  const auto data = host.files.ReadFile(settingsPath(host));
  if (!data) return s;
  Stored stored;
  if (!Decode(*data, stored)) return s;
  // Any theme other than "light", including an empty one, becomes "dark".
  s.Theme = stored.theme == "light" ? "light" : "dark";
  s.Lang = NormalizeLang(stored.lang);
  s.Email = TrimSpace(stored.email);
  s.Token = Unseal(host, stored.token);
  // The stored tray value is used only when traySet shows a save wrote it; otherwise Tray keeps
  // its default of true. TraySet itself is always false in memory.
  if (stored.traySet) s.Tray = stored.tray;
  s.TraySet = false;
  return s;
}

Status SaveSettings(Host& host, Settings s) {
  if (s.Theme != "light") s.Theme = "dark";
  s.Lang = NormalizeLang(s.Lang);
  s.TraySet = true;
  std::string token;
  if (!s.Token.empty()) {
    // The token is sealed before anything touches the disk, so a sealing failure writes nothing.
    const auto sealed = host.protection.Protect(s.Token);
    if (!sealed) return Fail(sealed.error());
    token = Base64Encode(*sealed);
  }
  if (auto made = host.files.MkdirAll(appDir(host)); !made) return made;

  json::Writer w;
  w.BeginObject();
  w.Key("theme").String(s.Theme);
  w.Key("tray").Bool(s.Tray);
  w.Key("traySet").Bool(s.TraySet);
  w.Key("lang").String(s.Lang);
  if (!s.Email.empty()) w.Key("email").String(s.Email);
  if (!token.empty()) w.Key("token").String(token);
  w.EndObject();
  return host.files.WriteFile(settingsPath(host), w.str());
}

}  // namespace vesk::desktop
