// Makes the programs' icon resource from the logo: one Windows icon file holding the logo at every
// size the shell asks for at 100 % to 200 % scaling (16 to 64 pixels) and at 256, each image a PNG
// scaled down with a proper filter, so that no size is drawn blurred from another. Built with the
// build host's compiler and run by the Windows tree (cmake/windows-resources.cmake):
//   make-ico src/windows/brand/logo.png vesk.ico
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kSizes[] = {16, 20, 24, 32, 40, 48, 64, 256};

void PutLE(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void Append(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data),
                                         static_cast<std::size_t>(size));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make-ico LOGO.png OUT.ico\n");
    return 2;
  }
  int w = 0, h = 0, channels = 0;
  unsigned char* logo = stbi_load(argv[1], &w, &h, &channels, 4);
  if (logo == nullptr) {
    std::fprintf(stderr, "make-ico: %s: %s\n", argv[1], stbi_failure_reason());
    return 1;
  }
  std::vector<std::string> images;
  for (const int size : kSizes) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(size) * size * 4);
    if (!stbir_resize_uint8_srgb(logo, w, h, 0, pixels.data(), size, size, 0, 4, 3, 0)) {
      std::fprintf(stderr, "make-ico: cannot scale to %d\n", size);
      return 1;
    }
    std::string png;
    if (!stbi_write_png_to_func(Append, &png, size, size, 4, pixels.data(), size * 4)) {
      std::fprintf(stderr, "make-ico: cannot encode %d\n", size);
      return 1;
    }
    images.push_back(std::move(png));
  }
  stbi_image_free(logo);

  const auto count = static_cast<std::uint32_t>(images.size());
  std::string ico;
  PutLE(ico, 0, 2);  // reserved
  PutLE(ico, 1, 2);  // type: icon
  PutLE(ico, count, 2);
  std::uint32_t offset = 6 + 16 * count;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const int size = kSizes[i];
    ico += static_cast<char>(size == 256 ? 0 : size);  // width; 0 means 256
    ico += static_cast<char>(size == 256 ? 0 : size);  // height
    ico += '\0';                                       // no palette
    ico += '\0';                                       // reserved
    PutLE(ico, 1, 2);                                  // colour planes
    PutLE(ico, 32, 2);                                 // bits per pixel
    PutLE(ico, static_cast<std::uint32_t>(images[i].size()), 4);
    PutLE(ico, offset, 4);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& png : images)
    ico += png;

  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr || std::fwrite(ico.data(), 1, ico.size(), out) != ico.size() ||
      std::fclose(out) != 0) {
    std::fprintf(stderr, "make-ico: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
