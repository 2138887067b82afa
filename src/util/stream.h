// The output stream a request handler writes its progress and results into. The daemon hands
// each handler its connection; tests hand it a StringStream. Write errors are the stream's own
// business: a handler never fails because its client went away.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace vesk {

class Stream {
 public:
  virtual ~Stream() = default;
  virtual void Write(std::string_view text) = 0;
  /// The client's end of the connection behind the stream, for the few requests that watch it
  /// (a follow ends when the client leaves) or read from it (an interactive session); -1 when
  /// there is no client.
  virtual int PeerFd() const { return -1; }

  template <typename... Args>
  void Print(fmt::format_string<Args...> format, Args&&... args) {
    Write(fmt::format(format, std::forward<Args>(args)...));
  }
};

/// Collects everything written, for tests and for callers that need the text.
class StringStream final : public Stream {
 public:
  void Write(std::string_view text) override { text_.append(text); }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

/// Writes to a file descriptor, retrying short writes; errors (a closed peer) are dropped.
class FdStream final : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  void Write(std::string_view text) override;
  int PeerFd() const override { return fd_; }

 private:
  int fd_;
};

}  // namespace vesk
