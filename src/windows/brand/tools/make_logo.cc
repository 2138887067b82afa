// Draws the Vesk logo (logo.png beside this folder): a white "V" over a blue-violet gradient with
// a small teal box, the container, resting in the V's mouth. Run once when the picture changes:
//   g++ -std=c++20 -O2 -o /tmp/make_logo src/windows/brand/tools/make_logo.cc && /tmp/make_logo
//   src/windows/brand/logo.png
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr int kSize = 1024;
constexpr int kSamples = 4;  // per axis, for smooth edges

double SegmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// 0 = background, 1 = the V, 2 = the box.
int Shape(double x, double y) {
  const double half = 62;  // half stroke width
  if (SegmentDistance(x, y, 262, 250, 512, 800) < half ||
      SegmentDistance(x, y, 762, 250, 512, 800) < half) {
    return 1;
  }
  const double bx = std::abs(x - 512), by = std::abs(y - 380);
  if (bx < 62 && by < 62 && std::hypot(std::max(bx - 46, 0.0), std::max(by - 46, 0.0)) < 16) {
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::vector<std::uint8_t> rgb(kSize * kSize * 3);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const double t = (x + y) / (2.0 * kSize);
      const double bg[3] = {30 + t * (109 - 30), 58 + t * (40 - 58), 138 + t * (217 - 138)};
      const double colors[3][3] = {{bg[0], bg[1], bg[2]}, {255, 255, 255}, {45, 212, 191}};
      double acc[3] = {0, 0, 0};
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const int s = Shape(x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples);
          for (int c = 0; c < 3; ++c)
            acc[c] += colors[s][c];
        }
      }
      for (int c = 0; c < 3; ++c) {
        rgb[(y * kSize + x) * 3 + c] =
            static_cast<std::uint8_t>(std::lround(acc[c] / (kSamples * kSamples)));
      }
    }
  }
  return stbi_write_png(argv[1], kSize, kSize, 3, rgb.data(), kSize * 3) ? 0 : 1;
}
