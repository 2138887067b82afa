/*
 * Decodes the linked-in logo with stb, scales it by nearest neighbour and re-encodes it as PNG,
 * then wraps that PNG in an icon file or a data URL. SmallPNG is the one path to the pixels: ICO
 * asks it for 256 pixels and withLogo for 128. Each call decodes the logo anew.
 */
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "brand/brand.h"
#include "util/base64.h"

extern const unsigned char vesk_brand_logo[];
extern const std::size_t vesk_brand_logo_size;

namespace vesk::brand {
namespace {

// Lets unique_ptr release stb's pixel buffer with stb's own free function.
struct StbFree {
  void operator()(unsigned char* p) const { stbi_image_free(p); }
};

// Callback for stbi_write_png_to_func: context is the std::string being built, and each encoded
// chunk is appended to it.
void AppendToString(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<std::size_t>(size));
}

// Writes the low bytes of v, least significant first; v = 22 with bytes = 4 appends 22, 0, 0, 0.
void PutLE(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out += static_cast<char>(v >> (8 * i) & 0xFF);
}

}  // namespace

std::string_view LogoPNG() {
  return {reinterpret_cast<const char*>(vesk_brand_logo), vesk_brand_logo_size};
}

std::string SmallPNG(int size) {
  const std::string_view logo = LogoPNG();
  int width = 0;
  int height = 0;
  int channels = 0;
  // Asking for 4 channels makes stb expand the RGB logo to RGBA, so every source pixel is 4 bytes
  // whatever channels reports.
  const std::unique_ptr<unsigned char, StbFree> src(
      stbi_load_from_memory(reinterpret_cast<const unsigned char*>(logo.data()),
                            static_cast<int>(logo.size()), &width, &height, &channels, 4));
  if (!src || width <= 0 || height <= 0) return std::string(logo);
  if (size < 16) size = 16;

  const auto n = static_cast<std::size_t>(size);
  std::vector<unsigned char> dst(n * n * 4);
  for (std::size_t y = 0; y < n; ++y) {
    // Multiplying before dividing keeps sy below height: a 1024-high logo at size 128 maps y = 5
    // to 5 * 1024 / 128 = 40.
    const std::size_t sy = y * static_cast<std::size_t>(height) / n;
    for (std::size_t x = 0; x < n; ++x) {
      const std::size_t sx = x * static_cast<std::size_t>(width) / n;
      const unsigned char* from = src.get() + (sy * static_cast<std::size_t>(width) + sx) * 4;
      std::copy(from, from + 4, dst.data() + (y * n + x) * 4);
    }
  }
  std::string png;
  if (stbi_write_png_to_func(AppendToString, &png, size, size, 4, dst.data(), size * 4) == 0) {
    return std::string(logo);
  }
  return png;
}

std::string ICO() {
  const std::string png = SmallPNG(256);
  std::string ico;
  // A 6-byte header plus one 16-byte directory entry make 22 bytes, which is also where the PNG
  // starts.
  ico.reserve(22 + png.size());
  PutLE(ico, 0, 2);  // reserved
  PutLE(ico, 1, 2);  // type: icon
  PutLE(ico, 1, 2);  // one image
  ico += '\0';       // width 256
  ico += '\0';       // height 256
  ico += '\0';       // no palette
  ico += '\0';       // reserved
  PutLE(ico, 1, 2);  // colour planes
  // Bits per pixel of the RGBA image.
  PutLE(ico, 32, 2);
  PutLE(ico, static_cast<std::uint32_t>(png.size()), 4);
  PutLE(ico, 22, 4);  // where the image starts
  ico += png;
  return ico;
}

std::string withLogo(std::string_view page) {
  const std::string logo = "data:image/png;base64," + Base64Encode(SmallPNG(128));
  std::string out;
  constexpr std::string_view kMark = "__LOGO__";
  // Each pass copies the text before the next mark and then the data URL, and drops both from
  // page, so a page without a mark comes back unchanged.
  for (std::size_t at; (at = page.find(kMark)) != std::string_view::npos;) {
    out.append(page.substr(0, at)).append(logo);
    page.remove_prefix(at + kMark.size());
  }
  return out.append(page);
}

}  // namespace vesk::brand
