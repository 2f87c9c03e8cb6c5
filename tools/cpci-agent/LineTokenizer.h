// LineTokenizer: splits one scenario line into words, shell fashion.
//
// Blanks and tabs separate words. A word may mix plain parts and quoted
// parts: '...' keeps everything literally; "..." understands the escapes
// \" \\ \n \t \r. An unquoted # at the start of a word begins a comment that
// runs to the end of the line.
//
// Thread-safety: stateless; callable from any thread.
#ifndef CPCI_AGENT_LINETOKENIZER_H_
#define CPCI_AGENT_LINETOKENIZER_H_

#include <string>
#include <vector>

// One word of a line, quotes removed.
struct Word {
  std::string text;
  // Position in `text` of the first '=' that stood outside quotes, or npos:
  // only such a '=' makes a word an option or a filter item.
  std::string::size_type eq = std::string::npos;
  bool quoted = false;       // some part of the word was quoted
  bool wholeQuoted = false;  // every character of the word was quoted
};

class LineTokenizer {
 public:
  // Splits `line` into `words` (replacing its content). Returns false and
  // sets `error` on an unterminated quote or an unknown escape.
  static bool split(const std::string& line, std::vector<Word>* words,
                    std::string* error);
};

#endif  // CPCI_AGENT_LINETOKENIZER_H_
