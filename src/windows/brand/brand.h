// Package brand: the embedded logo picture (1024 x 1024, 8-bit RGB PNG) and the forms derived
// from it at run time for windows, tray and pages. Holds no state; nothing is cached or stored.
#pragma once

#include <string>
#include <string_view>

namespace vesk::brand {

/// The embedded logo file.
std::string_view LogoPNG();
/// The logo scaled to size x size (nearest neighbour, at least 16) as an RGBA PNG; the logo
/// itself when decoding or encoding fails.
std::string SmallPNG(int size);
/// A Windows icon file holding one 256 x 256 PNG image.
std::string ICO();
/// The page with every "__LOGO__" replaced by the 128-pixel logo as a data URL, so a page set as
/// a string needs no second resource.
std::string withLogo(std::string_view page);

}  // namespace vesk::brand
