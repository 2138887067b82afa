/*
 * Implements Sha256 with the SHA-256 algorithm written out. Update feeds bytes through a 64-byte
 * buffer into Block, which folds each full block into the eight state words h_. HexDigest appends
 * the padding and bit length through the same Update, then prints h_. After that the state already
 * holds the padding, so the object is spent.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>

#include "util/sha256.h"

namespace vesk {
namespace {

// The 64 per-round constants that Block adds in, one per round.
constexpr std::array<std::uint32_t, 64> kK = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

}  // namespace

// The state of the standard's algorithm, for the Windows programs, which link no crypto library.
struct Sha256::State {
  // The chaining values every digest starts from; Block adds each block's result into them.
  std::array<std::uint32_t, 8> h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::array<unsigned char, 64> buf_{};
  // used_ is the number of bytes held in buf_, below 64 between calls. bytes_ counts every byte
  // fed in, padding included.
  std::size_t used_ = 0;
  std::uint64_t bytes_ = 0;

  void Block(const unsigned char* p);
  void Update(std::string_view data);
  std::string HexDigest();
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view data) {
  state_->Update(data);
}

std::string Sha256::HexDigest() {
  return state_->HexDigest();
}

void Sha256::State::Block(const unsigned char* p) {
  std::array<std::uint32_t, 64> w{};
  // The block's 64 bytes are read as sixteen big-endian words.
  for (std::size_t i = 0; i < 16; ++i) {
    w[i] = static_cast<std::uint32_t>(p[4 * i]) << 24 |
           static_cast<std::uint32_t>(p[4 * i + 1]) << 16 |
           static_cast<std::uint32_t>(p[4 * i + 2]) << 8 | static_cast<std::uint32_t>(p[4 * i + 3]);
  }
  for (std::size_t i = 16; i < 64; ++i) {
    const std::uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // The rounds work on copies, so h_ changes only in the final additions, which wrap modulo 2^32
  // as unsigned arithmetic does.
  auto [a, b, c, d, e, f, g, h] = h_;
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint32_t s1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
    const std::uint32_t ch = (e & f) ^ (~e & g);
    const std::uint32_t t1 = h + s1 + ch + kK[i] + w[i];
    const std::uint32_t s0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
    const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    const std::uint32_t t2 = s0 + maj;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  const std::array<std::uint32_t, 8> add = {a, b, c, d, e, f, g, h};
  for (std::size_t i = 0; i < 8; ++i)
    h_[i] += add[i];
}

void Sha256::State::Update(std::string_view data) {
  bytes_ += data.size();
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  // A partly filled buffer is topped up first. If the input runs out before 64 bytes, it stays
  // partial and nothing is hashed.
  if (used_ > 0) {
    const std::size_t take = std::min(n, buf_.size() - used_);
    std::copy_n(p, take, buf_.data() + used_);
    used_ += take;
    p += take;
    n -= take;
    if (used_ < buf_.size()) return;
    Block(buf_.data());
    used_ = 0;
  }
  // Whole blocks are hashed straight from the input without copying. The remainder, fewer than 64
  // bytes, waits in buf_.
  for (; n >= 64; p += 64, n -= 64)
    Block(p);
  std::copy_n(p, n, buf_.data());
  used_ = n;
}

std::string Sha256::State::HexDigest() {
  // The length is taken before padding, because the padding's own Update calls also raise bytes_.
  const std::uint64_t bits = bytes_ * 8;
  Update(std::string_view("\x80", 1));
  // Zeros run until 56 bytes are buffered, which leaves room for the 8-byte length. For a 3-byte
  // message, 0x80 makes used_ 4, 52 zeros make it 56, and the length (24 bits) fills the block to
  // 64. If used_ is past 56 after the 0x80, the zeros run through a whole block first.
  while (used_ != 56)
    Update(std::string_view("\0", 1));
  std::array<char, 8> len{};
  for (std::size_t i = 0; i < 8; ++i)
    len[i] = static_cast<char>(bits >> (56 - 8 * i));
  Update(std::string_view(len.data(), len.size()));
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // Each word is printed as eight hex digits, most significant nibble first.
  for (const std::uint32_t word : h_) {
    for (int shift = 28; shift >= 0; shift -= 4)
      out.push_back(kHex[(word >> shift) & 0xf]);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 s;
  s.Update(data);
  return s.HexDigest();
}

}  // namespace vesk
