/*
 * Compares an answer with up to three independent expectations (row count, error, column value)
 * and words each mismatch. differences() and describe() build the expected side from the same
 * helpers, so both name an expectation alike.
 */
#include "AnswerChecker.h"

#include "TextTable.h"

namespace {

std::string count(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string quoted(const std::string& value) {
  return "\"" + TextTable::visible(value) + "\"";
}

// What the answer is, in the words of a difference: "error rc 4", "2 rows".
std::string what(const ProviderMessage& answer) {
  // An error code takes precedence: rows that came along with it are not mentioned.
  if (answer.rc) return "error rc " + TextTable::visible(*answer.rc);
  return count(static_cast<long long>(answer.rows.size()), "row", "rows");
}

std::string rowsPart(const AnswerExpectation& e) {
  // The exact case goes first, so 0..0 reads "0 rows" and not "at most 0 rows". The missing upper
  // bound is handled next, before maxRows is dereferenced.
  if (e.maxRows && *e.maxRows == e.minRows)
    return count(e.minRows, "row", "rows");
  if (!e.maxRows) return "at least " + count(e.minRows, "row", "rows");
  if (e.minRows == 0) return "at most " + count(*e.maxRows, "row", "rows");
  return std::to_string(e.minRows) + " to " + count(*e.maxRows, "row", "rows");
}

std::string errorPart(const AnswerExpectation& e) {
  return e.code ? "error rc " + TextTable::visible(*e.code) : "an error answer";
}

std::string valuePart(const AnswerExpectation& e) {
  return "column " + std::to_string(e.column) + " of " +
         (e.row ? "row " + std::to_string(e.row) : std::string("some row")) +
         " holding " + quoted(e.value);
}

// Why the value part is not met, or "" when it is.
std::string valueDifference(const AnswerExpectation& e,
                            const ProviderMessage& answer) {
  const auto& rows = answer.rows;
  const size_t column = static_cast<size_t>(e.column);
  // These tests guard the indexing below: past them there is at least one row, and a requested row
  // exists.
  if (answer.rc || rows.empty() ||
      (e.row && static_cast<size_t>(e.row) > rows.size()))
    return "got " + what(answer);
  if (e.row) {
    const std::vector<std::string>& row = rows[static_cast<size_t>(e.row - 1)];
    if (row.size() < column)
      return "row " + std::to_string(e.row) + " has " +
             count(static_cast<long long>(row.size()), "column", "columns");
    return row[column - 1] == e.value ? "" : "got " + quoted(row[column - 1]);
  }
  // Rows too short to have the column are passed over, not reported.
  for (const std::vector<std::string>& row : rows)
    if (row.size() >= column && row[column - 1] == e.value) return "";
  return "no row of " + std::to_string(rows.size()) + " does";
}

}  // namespace

std::string AnswerChecker::describe(const AnswerExpectation& e) {
  std::string out;
  auto add = [&](const std::string& part) {
    out += (out.empty() ? "" : ", ") + part;
  };
  if (e.rows) add(rowsPart(e));
  if (e.error) add(errorPart(e));
  if (e.column) add(valuePart(e));
  return out;
}

std::vector<std::string> AnswerChecker::differences(
    const AnswerExpectation& e, const ProviderMessage& answer) {
  std::vector<std::string> out;
  if (e.rows) {
    long long n = static_cast<long long>(answer.rows.size());
    // An error answer fails any row expectation, even one with a minimum of 0.
    if (answer.rc || n < e.minRows || (e.maxRows && n > *e.maxRows))
      out.push_back("expected " + rowsPart(e) + ", got " + what(answer));
  }
  // Without a code any error will do; with one, the texts must be equal, so "04" does not match
  // "4".
  if (e.error && (!answer.rc || (e.code && *answer.rc != *e.code)))
    out.push_back("expected " + errorPart(e) + ", got " + what(answer));
  if (e.column) {
    std::string why = valueDifference(e, answer);
    if (!why.empty()) out.push_back("expected " + valuePart(e) + ", " + why);
  }
  return out;
}
