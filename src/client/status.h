// The daemon's reply is plain text lines; a line starting with "VESK 1 " carries the request's
// error instead of output. The splitter separates the two as the reply arrives, so a terminal can
// show progress live while a pipe still gets exactly what the whole reply would give.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::client {

inline constexpr std::string_view kStatusPrefix = "VESK 1 ";

/// The line without one trailing "\r", so replies written with CRLF read the same.
std::string_view trimCR(std::string_view line);

/// Lines ended by "\n" (CR dropped), plus the text after the last "\n" when there is any.
std::vector<std::string> splitLines(std::string_view text);

class StatusSplitter {
 public:
  /// Takes the next piece of the reply and returns the output that is certain by now.
  std::string Feed(std::string_view chunk);

  struct End {
    std::optional<std::string> error;  // the last error line's text, if any
    std::string rest;                  // output not yet returned by Feed
  };
  /// Ends the reply: the unterminated last line counts, and a reply whose whole output would
  /// be a single empty line shows nothing.
  End Finish();

 private:
  void Take(const std::string& line, std::string& out);

  std::string partial_;      // bytes after the last "\n" seen
  bool held_blank_ = false;  // the first output line was empty and is not shown yet
  bool started_ = false;     // some output has been returned
  std::optional<std::string> error_;
};

struct Split {
  std::optional<std::string> error;
  std::string show;
};

/// The whole reply at once: the same as feeding it in one piece and finishing.
Split splitStatus(std::string_view reply);

}  // namespace vesk::client
