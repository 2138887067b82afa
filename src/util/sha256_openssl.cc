/*
 * Implements Sha256 over an OpenSSL EVP digest context, which the owned State creates and frees.
 * HexDigest finalises that context, so an object takes any number of Update calls followed by one
 * HexDigest.
 */
#include <openssl/evp.h>

#include <memory>
#include <new>

#include "util/sha256.h"

namespace vesk {
namespace {

struct FreeMdCtx {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

// An owned digest context. Allocation failure is the only way OpenSSL's SHA-256 can fail; it is
// treated like any other exhausted memory.
struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, FreeMdCtx> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // A missing context or a failed initialisation surfaces as std::bad_alloc, so a constructed
  // object holds a ready context.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size());
}

std::string Sha256::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), md, &len);
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  // For SHA-256, len is 32, so the result is 64 characters, with the high nibble of each byte
  // written first.
  out.reserve(2 * len);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[static_cast<std::size_t>(md[i] >> 4)]);
    out.push_back(kHex[static_cast<std::size_t>(md[i] & 0xf)]);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 s;
  s.Update(data);
  return s.HexDigest();
}

}  // namespace vesk
