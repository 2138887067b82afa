#include "util/tabwriter.h"

#include <vector>

#include "util/utf8.h"

namespace vesk {
namespace {

struct Cell {
  std::string_view text;
  std::size_t width;
};
using Line = std::vector<Cell>;

class Formatter {
 public:
  Formatter(const std::vector<Line>& lines, std::size_t padding, std::string& out)
      : lines_(lines), padding_(padding), out_(out) {}

  // Mirrors the recursive block algorithm of Go's tabwriter: each recursion level fixes the width
  // of one more column for a block of lines and formats the columns to its right inside it.
  void Format(std::size_t line0, std::size_t line1) {
    const std::size_t column = widths_.size();
    for (std::size_t self = line0; self < line1; ++self) {
      if (column + 1 >= lines_[self].size()) continue;
      WriteLines(line0, self);
      line0 = self;
      std::size_t width = 0;
      for (; self < line1; ++self) {
        const Line& line = lines_[self];
        if (column + 1 >= line.size()) break;
        width = std::max(width, line[column].width + padding_);
      }
      widths_.push_back(width);
      Format(line0, self);
      widths_.pop_back();
      line0 = self;
      // The line that ended the block has no cell in this column, so skipping it is right.
    }
    WriteLines(line0, line1);
  }

 private:
  void WriteLines(std::size_t line0, std::size_t line1) {
    for (std::size_t i = line0; i < line1; ++i) {
      const Line& line = lines_[i];
      for (std::size_t j = 0; j < line.size(); ++j) {
        out_.append(line[j].text);
        if (j < widths_.size()) out_.append(widths_[j] - line[j].width, ' ');
      }
      if (i + 1 < lines_.size()) out_ += '\n';
    }
  }

  const std::vector<Line>& lines_;
  std::size_t padding_;
  std::string& out_;
  std::vector<std::size_t> widths_;
};

}  // namespace

std::string TabWriter::Flush() {
  std::vector<Line> lines(1);
  std::string_view rest = buf_;
  std::size_t start = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '\t' && rest[i] != '\n') continue;
    const std::string_view text = rest.substr(start, i - start);
    lines.back().push_back({text, utf8::RuneCount(text)});
    if (rest[i] == '\n') lines.emplace_back();
    start = i + 1;
  }
  const std::string_view last = rest.substr(start);
  lines.back().push_back({last, utf8::RuneCount(last)});

  std::string out;
  out.reserve(buf_.size() + buf_.size() / 2);
  Formatter(lines, padding_, out).Format(0, lines.size());
  buf_.clear();
  return out;
}

}  // namespace vesk
