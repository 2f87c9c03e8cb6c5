// Feeds arbitrary bytes as a cache file to setValsFromCache and checks every
// row it hands on: as many values as the group has fields (plus the closing
// "1" of a Packet_References row), none longer than its field's width, and
// each row equal to what a plain reading of the file gives. The result code
// must follow the library's answer to the last row.
//
// Input: byte 0 chooses the group (its value modulo 3) and whether every
// trace class is on (bit 2; records go to /dev/null); byte 1 chooses which
// rows the library refuses (bit k % 8 for the k-th row). The rest is the
// cache file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "collector/gm_omx_client.h"
#include "cpci/cpci.h"
#include "platform/Trace.h"

namespace {

using Row = std::vector<std::string>;

void check(bool ok) {
  if (!ok) abort();
}

// What the row seam saw during one input, and how it answers.
struct Seam {
  const char* requestId = nullptr;
  const int* widths = nullptr;
  int fieldCount = 0;
  bool closingOne = false;  // Packet_References rows end with "1"
  uint8_t refusals = 0;
  std::vector<Row> rows;
  int lastAnswer = 0;
};
Seam* seam = nullptr;

// The rows that a plain reading of `content` gives: lines, however long,
// that end after a newline, fields cut at ';' (the last one takes the rest
// of the line without CR, LF and NUL), each cut to its width. Values are C
// texts, so an earlier field ends at its first NUL.
std::vector<Row> expectedRows(const std::string& content, const int* widths,
                              int fieldCount, bool closingOne) {
  std::vector<Row> rows;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    end = end == std::string::npos ? content.size() : end + 1;
    std::string rest = content.substr(start, end - start);
    start = end;
    Row row;
    int found = 0;
    for (int i = 0; i < fieldCount - 1; ++i) {
      size_t separator = found == i ? rest.find(';') : std::string::npos;
      if (separator == std::string::npos) {
        row.push_back("");
        continue;
      }
      std::string field = rest.substr(0, separator);
      field = field.substr(0, field.find('\0'));
      if (field.size() > size_t(widths[i])) field.resize(widths[i]);
      row.push_back(field);
      rest.erase(0, separator + 1);
      ++found;
    }
    if (found == 0) continue;  // a piece without ';' gives no row
    std::string last;
    for (char c : rest) {
      if (c != '\r' && c != '\n' && c != '\0') last += c;
    }
    if (last.size() > size_t(widths[fieldCount - 1]))
      last.resize(widths[fieldCount - 1]);
    row.push_back(last);
    if (closingOne) row.push_back("1");
    rows.push_back(row);
  }
  return rows;
}

// The current input lives in one regular file, rewritten for each input,
// in memory where /dev/shm is there (the reader takes regular files only,
// so a memory file's /proc link would be refused). It is removed at exit.
int inputFile = -1;
std::string cacheFile;

void removeCacheFile() { unlink(cacheFile.c_str()); }

bool prepareCacheFile() {
  const char* tmp = getenv("TMPDIR");
  std::string dir = access("/dev/shm", W_OK) == 0      ? "/dev/shm"
                    : tmp != nullptr && tmp[0] != '\0' ? tmp
                                                       : "/tmp";
  std::string name = dir + "/cache_reader_fuzz.XXXXXX";
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  inputFile = mkostemp(buffer.data(), O_CLOEXEC);
  if (inputFile < 0) return false;
  cacheFile = buffer.data();
  atexit(removeCacheFile);
  return true;
}

bool writeCacheFile(const char* bytes, size_t length) {
  if (ftruncate(inputFile, 0) != 0) return false;
  size_t done = 0;
  while (done < length) {
    ssize_t n = pwrite(inputFile, bytes + done, length - done, done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" int cp_SetAttributeValues(const char** values, int count,
                                     const char* requestId) {
  check(seam != nullptr);
  check(requestId == seam->requestId);
  int expected = seam->fieldCount + (seam->closingOne ? 1 : 0);
  check(count == expected);
  Row row;
  for (int i = 0; i < count; ++i) {
    check(values[i] != nullptr);
    size_t length = strlen(values[i]);
    if (i < seam->fieldCount) check(length <= size_t(seam->widths[i]));
    row.emplace_back(values[i], length);
  }
  size_t call = seam->rows.size();
  seam->rows.push_back(row);
  seam->lastAnswer = (seam->refusals >> (call % 8)) & 1 ? -10 : 0;
  return seam->lastAnswer;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = prepareCacheFile() && TRC_SetFile("/dev/null");
  check(ready);
  if (size < 2) return 0;
  TRC_SetClasses((data[0] & 4) != 0 ? "all" : "none");
  static const gm_omx_attr_group_e kGroups[] = {GM_EPOCH_ALL, GM_EPOCH,
                                                GM_PKT_REFS};
  gm_omx_attr_group_e group = kGroups[data[0] % 3];
  Seam current;
  current.requestId = "17";
  switch (group) {
    case GM_EPOCH:
      current.widths = gm_epoch_widths;
      current.fieldCount = GM_EPOCH_FIELDS;
      break;
    case GM_EPOCH_ALL:
      current.widths = gm_epoch_all_widths;
      current.fieldCount = GM_EPOCH_ALL_FIELDS;
      break;
    case GM_PKT_REFS:
      current.widths = gm_pkt_refs_widths;
      current.fieldCount = GM_PKT_REFS_FIELDS;
      current.closingOne = true;
      break;
  }
  current.refusals = data[1];
  std::string content(reinterpret_cast<const char*>(data) + 2, size - 2);
  check(writeCacheFile(content.data(), content.size()));

  seam = &current;
  bool seen = false;
  int result =
      setValsFromCache(current.requestId, cacheFile.c_str(), current.widths,
                       current.fieldCount, group, false, &seen);
  seam = nullptr;

  check(seen);
  check(current.rows == expectedRows(content, current.widths,
                                     current.fieldCount, current.closingOne));
  int refusedCode = group == GM_EPOCH ? 3 : group == GM_EPOCH_ALL ? 2 : 4;
  check(result == (current.lastAnswer != 0 ? refusedCode : 0));
  return 0;
}
