// Windows-only helpers of the desktop programs that have no portable part: the command line, the
// window icon, the shell's folder picker, the elevation test and the broadcast that the user
// environment changed.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "desktop/host.h"
#include "util/error.h"

namespace vesk::desktop {

/// The program's arguments after its own name, in UTF-8, split by the Windows rules.
std::vector<std::string> CommandLineArguments();
/// Writes the icon file ico to path and shows it as the window's large and small icon; a window
/// keeps its default icon when any of that fails. shared loads it with LR_SHARED.
void SetWindowIcon(Host& host, HWND window, const std::string& path, std::string_view ico,
                   bool shared = false);

/// The folder the user picked, or empty for cancel and every failure. Modal to owner; call it on
/// the owner's window thread.
std::string BrowseFolder(HWND owner, const std::string& title);
/// The current process token reports elevation.
bool Elevated();
/// Tells running programs that the user environment changed; never fails.
Status broadcastEnvironment();

}  // namespace vesk::desktop
