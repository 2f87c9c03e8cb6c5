/*
 * Walks a line once from left to right, collecting each word from plain characters and quoted
 * parts that touch each other. split() handles plain text and single quotes itself and hands
 * double quotes to readDoubleQuoted(), which moves the shared position past the closing quote.
 * After a failure the word list may hold the words before the error.
 */
#include "LineTokenizer.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Reads the double-quoted part that starts after the quote at `*pos`.
bool readDoubleQuoted(const std::string& line, size_t* pos, std::string* out,
                      std::string* error) {
  size_t i = *pos + 1;
  for (; i < line.size() && line[i] != '"'; i++) {
    if (line[i] != '\\') {
      out->push_back(line[i]);
      continue;
    }
    // A backslash at the very end leaves i at the line's size, so it is reported below as an
    // unterminated quote.
    if (++i == line.size()) break;
    switch (line[i]) {
      case '"':
      case '\\':
        out->push_back(line[i]);
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'r':
        out->push_back('\r');
        break;
      default:
        *error = std::string("unknown escape \\") + line[i] +
                 " (known: \\\" \\\\ \\n \\t \\r)";
        return false;
    }
  }
  if (i >= line.size()) {
    *error = "unterminated \" quote";
    return false;
  }
  *pos = i + 1;
  return true;
}

}  // namespace

bool LineTokenizer::split(const std::string& line, std::vector<Word>* words,
                          std::string* error) {
  words->clear();
  size_t pos = 0;
  while (true) {
    while (pos < line.size() && isBlank(line[pos])) pos++;
    // Tested only between words, so a#b stays one word.
    if (pos == line.size() || line[pos] == '#') return true;
    Word word;
    bool plain = false;  // some character stood outside quotes
    while (pos < line.size() && !isBlank(line[pos])) {
      char c = line[pos];
      if (c == '\'') {
        size_t close = line.find('\'', pos + 1);
        if (close == std::string::npos) {
          *error = "unterminated ' quote";
          return false;
        }
        word.text.append(line, pos + 1, close - pos - 1);
        word.quoted = true;
        pos = close + 1;
      } else if (c == '"') {
        if (!readDoubleQuoted(line, &pos, &word.text, error)) return false;
        word.quoted = true;
      } else {
        // The position counts in the text without quotes: for "a=b"=c it is 3, as the quoted '='
        // does not count.
        if (c == '=' && word.eq == std::string::npos)
          word.eq = word.text.size();
        word.text.push_back(c);
        plain = true;
        pos++;
      }
    }
    // A bare "" also gets here as an empty word with wholeQuoted set, while a"b" is only quoted.
    word.wholeQuoted = word.quoted && !plain;
    words->push_back(std::move(word));
  }
}
