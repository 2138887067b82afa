// A layer as the unpacker sees it: a byte stream plus how it is compressed. The registry client
// hands out blobs in this form; tests hand out archives from memory.
#pragma once

#include <cstddef>
#include <span>

#include "util/error.h"

namespace vesk::api {

enum class Compression { kNone, kGzip, kZstd };

class LayerStream {
 public:
  virtual ~LayerStream() = default;
  /// Up to buf.size() bytes; 0 at the end of the stream.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  /// Called once the archive has ended: reads what is left and checks the whole stream (its
  /// digest); an error fails the layer.
  virtual Status Finish() { return {}; }
  virtual Compression compression() const = 0;
};

}  // namespace vesk::api
