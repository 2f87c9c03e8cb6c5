/*
 * Escapes values and lays them out in columns. render() turns all rows into escaped cells under a
 * numbered header, then measures the widest cell of each column, and pads only after that, because
 * no line can be written before all widths are known.
 */
#include "TextTable.h"

#include <algorithm>
#include <cstdio>

namespace {

size_t displayWidth(const std::string& s) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so é, two bytes long, counts once.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

// `width` must be no less than the cell's own, or the unsigned subtraction wraps; render() passes
// the column's maximum.
void appendPadded(std::string* line, const std::string& cell, size_t width) {
  *line += cell;
  line->append(width - displayWidth(cell), ' ');
}

// For an all-blank line the search gives npos, and npos + 1 is 0, so everything is erased.
void trimRight(std::string* line) {
  line->erase(line->find_last_not_of(' ') + 1);
}

}  // namespace

std::string TextTable::visible(const std::string& value) {
  std::string out;
  for (unsigned char c : value) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string TextTable::render(const std::vector<std::vector<std::string>>& rows,
                              const std::string& indent) {
  size_t columns = 0;
  for (const auto& row : rows) columns = std::max(columns, row.size());
  std::vector<std::vector<std::string>> cells;
  std::vector<std::string> header{"row"};
  for (size_t c = 1; c <= columns; c++) header.push_back(std::to_string(c));
  cells.push_back(header);
  for (size_t r = 0; r < rows.size(); r++) {
    std::vector<std::string> line{std::to_string(r + 1)};
    for (const std::string& v : rows[r]) line.push_back(visible(v));
    cells.push_back(std::move(line));
  }
  // The extra column holds the row number. Rows shorter than the longest simply end early.
  std::vector<size_t> widths(columns + 1, 0);
  for (const auto& line : cells)
    for (size_t c = 0; c < line.size(); c++)
      widths[c] = std::max(widths[c], displayWidth(line[c]));
  std::string out;
  for (const auto& line : cells) {
    std::string text = indent;
    for (size_t c = 0; c < line.size(); c++) {
      appendPadded(&text, line[c], widths[c]);
      text += "  ";
    }
    trimRight(&text);
    out += text + "\n";
  }
  return out;
}
