// Column alignment of tab-terminated cells, with the semantics of Go's text/tabwriter set up with
// minimum width 0, tab width 0, padding 2, space padding and no flags: a column's width is taken
// over each block of consecutive lines that have a cell in it, text after a line's last tab is not
// a cell and is written as it is, and widths count characters, not bytes.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

class TabWriter {
 public:
  explicit TabWriter(std::size_t padding = 2) : padding_(padding) {}

  void Write(std::string_view text) { buf_.append(text); }
  /// Formats everything written so far and starts afresh.
  std::string Flush();

 private:
  std::size_t padding_;
  std::string buf_;
};

}  // namespace vesk
