// SHA-256, the one digest of the code base: image blobs and manifests, bridge names, the
// installer's archive check. OpenSSL's on Linux; the Windows programs carry no crypto library and
// get the standard's algorithm written out (sha256_portable.cc).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vesk {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  /// The digest as 64 lower-case hexadecimal characters; the object is spent afterwards.
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The digest of data as 64 lower-case hexadecimal characters.
std::string Sha256Hex(std::string_view data);

}  // namespace vesk
