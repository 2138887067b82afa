// Known digests, whole and in pieces. Built twice: against util (OpenSSL's SHA-256) and against
// the written-out algorithm the Windows programs use (sha256_portable.cc).
#include "util/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk {
namespace {

TEST(Sha256, KnownDigestsWholeAndInPieces) {
  struct Case {
    std::string data, hex;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.data), c.hex) << c.data.size();
    // Pieces that straddle the 64-byte blocks give the same digest.
    Sha256 s;
    for (std::size_t i = 0, step = 1; i < c.data.size(); i += step, step = step * 3 % 97 + 1)
      s.Update(std::string_view(c.data).substr(i, step));
    EXPECT_EQ(s.HexDigest(), c.hex) << c.data.size();
  }
}

TEST(Sha256, MovedObjectKeepsItsState) {
  Sha256 a;
  a.Update("ab");
  Sha256 b = std::move(a);
  b.Update("c");
  EXPECT_EQ(b.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vesk
