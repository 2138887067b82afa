// Windows-only helpers of the desktop programs that have no portable part: the shell's folder
// picker, the elevation test and the broadcast that the user environment changed.
#pragma once

#include <windows.h>

#include <string>

#include "util/error.h"

namespace vesk::desktop {

/// The folder the user picked, or empty for cancel and every failure. Modal to owner; call it on
/// the owner's window thread.
std::string BrowseFolder(HWND owner, const std::string& title);
/// The current process token reports elevation.
bool Elevated();
/// Tells running programs that the user environment changed; never fails.
Status broadcastEnvironment();

}  // namespace vesk::desktop
