// Points a Windows program's load configuration directory at the section ".lcfg", which holds the
// program's load configuration (src/windows/desktop/load_config_windows.cc). The linker of Debian
// 12 (binutils 2.40) fills that directory entry for no program, so the build does it after linking:
//   set-load-config PROGRAM.exe
// The entry's size is the structure's own first field, as the loader expects.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace {

std::uint32_t Get(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(b.at(at + static_cast<std::size_t>(i)));
  return v;
}

void Put(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b.at(at + static_cast<std::size_t>(i)) = static_cast<char>((v >> (8 * i)) & 0xFF);
}

int Fail(const char* path, const char* why) {
  std::fprintf(stderr, "set-load-config: %s: %s\n", path, why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: set-load-config PROGRAM.exe\n");
    return 2;
  }
  const char* path = argv[1];
  std::string b;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(path, "cannot read");
    b.assign(std::istreambuf_iterator<char>(in), {});
  }
  try {
    const std::size_t pe = Get(b, 0x3c, 4);
    if (b.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return Fail(path, "not a PE file");
    const std::size_t sections = Get(b, pe + 6, 2);
    const std::size_t optSize = Get(b, pe + 20, 2);
    const std::size_t opt = pe + 24;
    if (Get(b, opt, 2) != 0x20b) return Fail(path, "not a 64-bit program");
    if (Get(b, opt + 108, 4) <= 10) return Fail(path, "no load configuration entry");
    const std::size_t entry = opt + 112 + 10 * 8;
    for (std::size_t i = 0; i < sections; ++i) {
      const std::size_t s = opt + optSize + i * 40;
      if (b.compare(s, 8, std::string(".lcfg\0\0\0", 8)) != 0) continue;
      const std::uint32_t rva = Get(b, s + 12, 4);
      const std::uint32_t raw = Get(b, s + 20, 4);
      const std::uint32_t size = Get(b, raw, 4);
      if (size < 8 || size > Get(b, s + 16, 4)) return Fail(path, "bad load configuration size");
      Put(b, entry, rva);
      Put(b, entry + 4, size);
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(b.data(), static_cast<std::streamsize>(b.size()));
      return out.good() ? 0 : Fail(path, "cannot write");
    }
    return Fail(path, "no section .lcfg");
  } catch (const std::out_of_range&) {
    return Fail(path, "truncated");
  }
}
