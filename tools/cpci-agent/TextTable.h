// TextTable: lays rows of values out in aligned columns for a terminal.
//
// Values are shown so that one row stays on one line: line feed, carriage
// return and tab appear as \n \r \t and other control bytes as \xHH. Widths
// count UTF-8 characters, not bytes.
//
// Thread-safety: stateless; callable from any thread.
#ifndef CPCI_AGENT_TEXTTABLE_H_
#define CPCI_AGENT_TEXTTABLE_H_

#include <string>
#include <vector>

class TextTable {
 public:
  // The value as it is shown in a cell.
  static std::string visible(const std::string& value);

  // The table: a header line "row 1 2 3 ..." and one line per row, each
  // starting with `indent`, columns two blanks apart, no trailing blanks.
  static std::string render(const std::vector<std::vector<std::string>>& rows,
                            const std::string& indent);
};

#endif  // CPCI_AGENT_TEXTTABLE_H_
