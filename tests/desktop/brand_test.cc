/*
 * Checks the images the brand code produces by reading their PNG headers and pixels with
 * stb_image. The checks cover the logo's size and channels, SmallPNG's scaling, the byte layout of
 * the ICO wrapper and withLogo's swap of markers for a base64 data URL. PngInfo reads a header and
 * LE reads little-endian fields.
 */
#include "brand/brand.h"

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <cstdint>

#include "util/base64.h"

namespace vesk::brand {
namespace {

// All-zero fields mean the input could not be read as an image.
struct Info {
  int width = 0, height = 0, channels = 0;
};

// stbi_info_from_memory reads only the header. On failure the zeroed Info makes the size checks
// fail instead of crashing.
Info PngInfo(std::string_view png) {
  Info i;
  if (!stbi_info_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                             static_cast<int>(png.size()), &i.width, &i.height, &i.channels)) {
    return {};
  }
  return i;
}

// Reads bytes from the highest down, shifting each in, so the pair 0x16 0x00 yields 22.
std::uint32_t LE(std::string_view b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  }
  return v;
}

TEST(Brand, LogoIsA1024SquareRGBPicture) {
  const Info logo = PngInfo(LogoPNG());
  EXPECT_EQ(logo.width, 1024);
  EXPECT_EQ(logo.height, 1024);
  EXPECT_EQ(logo.channels, 3);
}

TEST(Brand, SmallPNGScalesWithAFloorOf16) {
  struct Case {
    int asked, made;
  };
  for (const Case& c : std::initializer_list<Case>{
           {8, 16}, {-3, 16}, {16, 16}, {32, 32}, {256, 256}, {1000, 1000}}) {
    const Info i = PngInfo(SmallPNG(c.asked));
    EXPECT_EQ(i.width, c.made) << c.asked;
    EXPECT_EQ(i.height, c.made) << c.asked;
    EXPECT_EQ(i.channels, 4) << c.asked;
  }
}

TEST(Brand, SmallPNGTakesTheNearestSourcePixel) {
  // At 1024 every target pixel is its own source pixel: the picture is the logo, in RGBA.
  int w = 0, h = 0, n = 0;
  const std::string big = SmallPNG(1024);
  const std::string_view logo = LogoPNG();
  // Both images are decoded with 4 requested channels, so the RGB logo gains alpha and the two
  // buffers can be compared byte for byte. The second load overwrites w, h and n, and the fixed
  // 1024*1024*4 length relies on both being 1024 square.
  unsigned char* a = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(big.data()),
                                           static_cast<int>(big.size()), &w, &h, &n, 4);
  unsigned char* b = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(logo.data()),
                                           static_cast<int>(logo.size()), &w, &h, &n, 4);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(a), 1024 * 1024 * 4),
            std::string_view(reinterpret_cast<char*>(b), 1024 * 1024 * 4));
  stbi_image_free(a);
  stbi_image_free(b);
}

TEST(Brand, IconHoldsOne256PixelPNG) {
  const std::string ico = ICO();
  const std::string png = SmallPNG(256);
  // The 22 bytes are the 6-byte ICO header plus one 16-byte directory entry. The fields below are
  // reserved 0, type 1, count 1, four zero bytes (width and height 0 mean 256 in ICO), 1 plane, 32
  // bits, the PNG size and its offset 22.
  ASSERT_EQ(ico.size(), png.size() + 22);
  EXPECT_EQ(LE(ico, 0, 2), 0u);
  EXPECT_EQ(LE(ico, 2, 2), 1u);
  EXPECT_EQ(LE(ico, 4, 2), 1u);
  EXPECT_EQ(ico.substr(6, 4), std::string(4, '\0'));
  EXPECT_EQ(LE(ico, 10, 2), 1u);
  EXPECT_EQ(LE(ico, 12, 2), 32u);
  EXPECT_EQ(LE(ico, 14, 4), png.size());
  EXPECT_EQ(LE(ico, 18, 4), 22u);
  EXPECT_EQ(ico.substr(22), png);
}

TEST(Brand, LogoMarksBecomeADataURL) {
  // Both the double-quoted and the single-quoted marker are replaced. The trailing "__LOGO" lacks
  // the closing underscores and must stay as it is.
  const std::string page = withLogo("<img src=\"__LOGO__\"><img src='__LOGO__'>__LOGO");
  const std::string prefix = "<img src=\"data:image/png;base64,";
  ASSERT_TRUE(page.starts_with(prefix));
  EXPECT_EQ(page.find("__LOGO__"), std::string::npos);
  EXPECT_TRUE(page.ends_with("'>__LOGO"));
  const auto end = page.find('"', prefix.size());
  const auto png = Base64Decode(page.substr(prefix.size(), end - prefix.size()));
  ASSERT_TRUE(png);
  EXPECT_EQ(PngInfo(*png).width, 128);
  // Offset 10 skips `<img src="`, so the second image must carry exactly the same data URL as the
  // first.
  EXPECT_EQ(page.substr(end), "\"><img src='" + page.substr(10, end - 10) + "'>__LOGO");
}

}  // namespace
}  // namespace vesk::brand
