// The per-user application folder and settings.json, the one file of desktop settings. The file
// has no lock: programs of the same user load, change and save it, and the last save wins. The
// token is held in plain form only in memory; on disk it is sealed with the per-user data
// protection and Base64-encoded.
#pragma once

#include <string>

#include "desktop/host.h"
#include "util/error.h"

namespace vesk::desktop {

struct Settings {
  std::string Theme = "dark";  // "dark" or "light"
  bool Tray = true;            // keep a tray icon and hide to it
  bool TraySet = false;        // in the file: "tray" was written by a save and is to be believed
  std::string Lang = "ru";
  std::string Email;
  std::string Token;
};

/// %LOCALAPPDATA%\Vesk, or <temporary folder>\Vesk when LOCALAPPDATA is empty; not created here.
std::string appDir(Host& host);
std::string settingsPath(Host& host);

/// Never fails: a missing, unreadable or malformed file gives the defaults, and a token that
/// cannot be unsealed gives an empty token.
Settings LoadSettings(Host& host);
/// Normalises the record and writes the whole file.
[[nodiscard]] Status SaveSettings(Host& host, Settings s);

}  // namespace vesk::desktop
