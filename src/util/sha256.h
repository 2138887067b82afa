// SHA-256 for the installer's archive check: the Windows programs carry no crypto library, and the
// archive digest is the one place they need a hash.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::desktop {

class Sha256 {
 public:
  Sha256();
  void Update(std::string_view data);
  /// The digest as 64 lower-case hexadecimal characters; the object is spent afterwards.
  std::string HexDigest();

 private:
  void Block(const unsigned char* p);

  std::array<std::uint32_t, 8> h_;
  std::array<unsigned char, 64> buf_{};
  std::size_t used_ = 0;
  std::uint64_t bytes_ = 0;
};

/// The digest of data as 64 lower-case hexadecimal characters.
std::string Sha256Hex(std::string_view data);

}  // namespace vesk::desktop
