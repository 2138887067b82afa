/*
 * Builds and splits session frames. Encode puts the type byte and a four-byte,
 * most-significant-first length in front of a payload. Decoder buffers bytes as they arrive and
 * cuts whole frames off the front of that buffer.
 */
#include "util/frame.h"

namespace vesk::frame {

std::string Encode(char type, std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out;
  out.reserve(5 + payload.size());
  // Example: type 'i' with payload "hi" gives 'i', 0, 0, 0, 2, 'h', 'i'.
  out += type;
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((n >> shift) & 0xff);
  out.append(payload);
  return out;
}

std::string EncodeSize(std::uint16_t rows, std::uint16_t cols) {
  // Example: 300 rows gives the bytes 1 and 44 (1*256 + 44).
  const char bytes[4] = {static_cast<char>(rows >> 8), static_cast<char>(rows & 0xff),
                         static_cast<char>(cols >> 8), static_cast<char>(cols & 0xff)};
  return Encode(kResize, std::string_view(bytes, 4));
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> DecodeSize(std::string_view p) {
  if (p.size() != 4) return std::nullopt;
  const auto byte = [&p](std::size_t i) { return static_cast<std::uint8_t>(p[i]); };
  return std::pair{static_cast<std::uint16_t>(byte(0) << 8 | byte(1)),
                   static_cast<std::uint16_t>(byte(2) << 8 | byte(3))};
}

Result<std::optional<Frame>> Decoder::Next() {
  // With fewer than five bytes the header is still incomplete, so the result is no frame and no
  // error.
  if (buf_.size() < 5) return std::optional<Frame>();
  std::uint32_t n = 0;
  for (std::size_t i = 1; i < 5; ++i)
    n = n << 8 | static_cast<std::uint8_t>(buf_[i]);
  // The length is checked before waiting for the payload, so a bad header fails at once. The
  // buffer is left as it was, so calling Next again gives the same error.
  if (n > kMaxPayload) return Fail(Errorf("frame of {} bytes is too large", n));
  if (buf_.size() < 5 + n) return std::optional<Frame>();
  Frame f{buf_[0], buf_.substr(5, n)};
  // Only the consumed frame is erased; any bytes after it stay for the next call.
  buf_.erase(0, 5 + n);
  return std::optional<Frame>(std::move(f));
}

}  // namespace vesk::frame
