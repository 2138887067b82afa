// The framing of an interactive session on a control connection. After the request, the daemon
// answers either with the usual reply (an error line) or with the line kTerminalReady; from then
// on both directions carry frames: one type byte, the payload length as four bytes (most
// significant first), the payload. Only requests that ask for a session ever see frames. A BUILD
// request is answered with kContextReady instead; the client then sends its Dockerfile and its
// context in frames, ends them with kEndInput, and reads the usual reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vesk::frame {

inline constexpr std::string_view kTerminalReady = "VESK TTY 1\n";
inline constexpr std::string_view kContextReady = "VESK CONTEXT 1\n";

// Client to daemon.
inline constexpr char kInput = 'i';       // bytes typed
inline constexpr char kResize = 'w';      // window size: rows and columns, two bytes each
inline constexpr char kEndInput = 'e';    // standard input ended; a build's context is complete
inline constexpr char kDockerfile = 'f';  // a build's Dockerfile, whole, before its context
inline constexpr char kContext = 'c';     // the next bytes of a build context's tar stream
// Daemon to client.
inline constexpr char kOutput = 'o';  // bytes the terminal showed
inline constexpr char kExit = 'x';    // the command's exit status, in decimal; the last frame

/// Frames larger than this are refused: a session never needs them.
inline constexpr std::uint32_t kMaxPayload = 1 << 20;

struct Frame {
  char type = 0;
  std::string payload;
};

std::string Encode(char type, std::string_view payload);
std::string EncodeSize(std::uint16_t rows, std::uint16_t cols);
/// The rows and columns of a kResize payload.
std::optional<std::pair<std::uint16_t, std::uint16_t>> DecodeSize(std::string_view payload);

/// Collects bytes as they arrive and hands out whole frames.
class Decoder {
 public:
  void Feed(std::string_view bytes) { buf_.append(bytes); }
  /// The next whole frame; nothing while one is incomplete; an error for an oversized frame.
  Result<std::optional<Frame>> Next();

 private:
  std::string buf_;
};

}  // namespace vesk::frame
