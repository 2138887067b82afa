/*
 * Separates the daemon's reply into shown output and the error carried by status lines, chunk by
 * chunk. Feed splits only the complete lines and keeps the unterminated tail in partial_. Take
 * routes each line and holds back a leading empty one. Finish flushes the tail and reports the
 * last error seen, and splitStatus runs the same path over a whole reply.
 */
#include "client/status.h"

namespace vesk::client {

std::string_view trimCR(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  // "a\r\nb" gives "a" and then, after the loop, "b"; "a\n" gives only "a", with no trailing empty
  // line.
  for (std::size_t nl; (nl = text.find('\n')) != std::string_view::npos;) {
    lines.emplace_back(trimCR(text.substr(0, nl)));
    text.remove_prefix(nl + 1);
  }
  if (!text.empty()) lines.emplace_back(trimCR(text));
  return lines;
}

void StatusSplitter::Take(const std::string& line, std::string& out) {
  if (line.starts_with(kStatusPrefix)) {
    // A later status line overwrites an earlier one, and status lines never reach the output.
    error_ = line.substr(kStatusPrefix.size());
    return;
  }
  // Output that is nothing but one empty line is dropped, so an empty first line waits until
  // a second output line shows the output is more than that.
  if (!started_ && !held_blank_ && line.empty()) {
    held_blank_ = true;
    return;
  }
  if (held_blank_) {
    out += '\n';
    held_blank_ = false;
  }
  started_ = true;
  out += line;
  out += '\n';
}

std::string StatusSplitter::Feed(std::string_view chunk) {
  std::string out;
  const std::size_t last_nl = chunk.rfind('\n');
  if (last_nl == std::string_view::npos) {
    partial_.append(chunk);
    return out;
  }
  // Only the text up to the last newline is split now, so a line cut across two chunks is joined
  // before Take sees it.
  partial_.append(chunk.substr(0, last_nl + 1));
  for (const std::string& line : splitLines(partial_))
    Take(line, out);
  partial_.assign(chunk.substr(last_nl + 1));
  return out;
}

StatusSplitter::End StatusSplitter::Finish() {
  End end;
  for (const std::string& line : splitLines(partial_))
    Take(line, end.rest);
  partial_.clear();
  // A blank still held here is dropped, so a reply of just "\n" shows nothing.
  held_blank_ = false;
  end.error = error_;
  return end;
}

Split splitStatus(std::string_view reply) {
  StatusSplitter splitter;
  std::string show = splitter.Feed(reply);
  StatusSplitter::End end = splitter.Finish();
  return {std::move(end.error), show + end.rest};
}

}  // namespace vesk::client
