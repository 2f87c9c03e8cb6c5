// Records that shared helpers write on behalf of a cp_ function: each must
// name a line inside that function, the statement that led to it, so that a
// record points at the call that failed and not at the helper.

#include <dirent.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "FakeAgent.h"
#include "cpci/cpci.h"

#ifndef CPCI_SOURCE_DIR
#error "CPCI_SOURCE_DIR must name the source folder"
#endif

namespace {

// The lines of every unit of the provider client interface, by file.
std::map<std::string, std::vector<std::string>> readInterfaceSources() {
  std::map<std::string, std::vector<std::string>> files;
  const std::string folder = std::string(CPCI_SOURCE_DIR) + "/cpci/";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return files;
  while (const dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".cpp") != 0)
      continue;
    std::ifstream in(folder + name);
    std::string line;
    while (std::getline(in, line)) files[name].push_back(line);
  }
  closedir(dir);
  return files;
}

// Whether line `number` (from 1) of some unit lies in the body of the
// function `function` defined there.
bool lineIsInside(const std::map<std::string, std::vector<std::string>>& files,
                  const std::string& function, int number) {
  const std::regex definition("^[A-Za-z].*\\b" + function + "\\(.*[^;]$");
  for (const auto& file : files) {
    const std::vector<std::string>& lines = file.second;
    for (size_t start = 0; start < lines.size(); start++) {
      if (!std::regex_match(lines[start], definition)) continue;
      size_t end = start;
      while (end < lines.size() && lines[end] != "}") end++;
      if (number > static_cast<int>(start + 1) &&
          number <= static_cast<int>(end + 1))
        return true;
    }
  }
  return false;
}

class RecordLineTest : public ProviderTest {};

TEST_F(RecordLineTest, HelperRecordsNameTheCallingStatement) {
  TraceCapture trace("error");
  const char* row[] = {"a"};
  // Before registration: the illegal-state records of several functions.
  EXPECT_EQ(-4, cp_SetAttributeValues(row, 1, "1"));
  EXPECT_EQ(-4, cp_SendData("1"));
  EXPECT_EQ(-4, cp_SendError(1, "1"));
  registerGroups({"Epoch"});
  EXPECT_EQ(-4, cp_RegisterAttrGroup("Late", 1, handle(1)));
  // Ids that are not outstanding.
  EXPECT_EQ(-9, cp_SetAttributeValues(row, 1, "none"));
  EXPECT_EQ(-9, cp_SendData("none"));
  EXPECT_EQ(-9, cp_SendError(1, "none"));
  // Records of the dispatcher's helpers.
  agent_.send(
      "<dataRequest id=\"5\"><attrGroup name=\"Unknown\"/></dataRequest>");
  agent_.send(
      "<dataRequest id=\"6\"><attrGroup name=\"Epoch\"/>"
      "<requestInfo name=\"A\"/></dataRequest>");
  cp_Request* request = nullptr;
  ASSERT_EQ(0, cp_WaitForRequest(&request));
  cp_FreeRequest(request);

  const std::map<std::string, std::vector<std::string>> sources =
      readInterfaceSources();
  ASSERT_FALSE(sources.empty());
  const std::regex record(" ([A-Za-z_]+):([0-9]+) error ");
  std::istringstream lines(trace.text());
  std::string line;
  std::map<std::string, std::vector<int>> seen;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (!std::regex_search(line, match, record)) continue;
    std::string function = match[1];
    int number = std::stoi(match[2]);
    seen[function].push_back(number);
    EXPECT_TRUE(lineIsInside(sources, function, number)) << line;
  }
  for (const char* function :
       {"cp_SetAttributeValues", "cp_SendData", "cp_SendError",
        "cp_RegisterAttrGroup", "cp_WaitForRequest"})
    EXPECT_FALSE(seen[function].empty()) << function;
  // Two different statements of one function give two different lines.
  EXPECT_NE(seen["cp_SetAttributeValues"].front(),
            seen["cp_SetAttributeValues"].back());
}

}  // namespace
