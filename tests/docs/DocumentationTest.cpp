// The README's trace section and the comments of cpci.h, held against what
// the library really writes and does, so that a provider author who reads
// only those is not misled.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FakeAgent.h"
#include "platform/BaseServices.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The text of a C comment block or a Markdown paragraph as one line: comment
// leaders dropped and every run of blanks and newlines made one blank.
std::string flatten(const std::string& text) {
  std::string out;
  bool blank = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\n') {
      // " * " at the start of a comment line.
      size_t j = i + 1;
      while (j < text.size() && text[j] == ' ') j++;
      if (j < text.size() && text[j] == '*' && j + 1 < text.size() &&
          text[j + 1] != '/')
        i = j;
      blank = true;
      continue;
    }
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::string header() {
  return flatten(readFile(CPCI_PROJECT_DIR "/include/cpci/cpci.h"));
}

// The README's section on tracing, up to the next heading.
std::string readmeTracing() {
  std::string readme = readFile(CPCI_PROJECT_DIR "/README.md");
  size_t start = readme.find("## Tracing\n");
  EXPECT_NE(std::string::npos, start) << "README has no tracing section";
  if (start == std::string::npos) return "";
  size_t end = readme.find("\n## ", start + 1);
  return flatten(readme.substr(start, end - start));
}

// The texts of the records of class label `label` (" state " and so on),
// with every number written as N, as the README writes them.
std::set<std::string> recordTexts(const std::string& trace,
                                  const std::string& label) {
  std::set<std::string> texts;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(label);
    if (at == std::string::npos) continue;
    std::string text;
    for (size_t i = at + label.size(); i < line.size(); i++) {
      if (std::isdigit(static_cast<unsigned char>(line[i]))) {
        while (i + 1 < line.size() &&
               std::isdigit(static_cast<unsigned char>(line[i + 1])))
          i++;
        text += "N";
      } else {
        text += line[i];
      }
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    texts.insert(text);
  }
  return texts;
}

std::vector<int> sleeps;
void recordSleep(int seconds) { sleeps.push_back(seconds); }

class DocumentationTest : public ::testing::Test {
 protected:
  void SetUp() override { resetModuleState(); }
  void TearDown() override { resetModuleState(); }
  FakeAgent agent_;
};

TEST_F(DocumentationTest, ReadmeTracingNamesTheStateRecordsAndDumpLines) {
  TraceCapture trace("state,detail");
  std::string port = "CP_PORT=" + std::to_string(agent_.port());
  std::string threaded = "CP_MULTITHREADED=1";
  char* properties[] = {&port[0], &threaded[0]};
  ASSERT_EQ(0, cp_OpenConnectionWithProperties(properties, 2));
  ASSERT_TRUE(agent_.accept());
  int h = 0;
  ASSERT_EQ(0, cp_RegisterAttrGroup("Epoch", 1, &h));
  ASSERT_EQ(0, cp_RegistrationComplete());
  agent_.readMessage();
  agent_.send("<connection id=\"2\"/>");
  agent_.send("<shutdown/>");
  cp_Request* request = nullptr;
  ASSERT_EQ(0, cp_WaitForRequest(&request));
  EXPECT_EQ(CP_SHUTDOWN, request->type);
  cp_FreeRequest(request);
  cp_CloseConnection();

  std::string section = readmeTracing();
  std::set<std::string> state = recordTexts(trace.text(), " state ");
  EXPECT_EQ(2u, state.size()) << trace.text();
  for (const std::string& text : state)
    EXPECT_NE(std::string::npos, section.find(text))
        << "the README does not name the state record \"" << text << "\"";

  // A dump is a header line and the message on the next line.
  std::string all = trace.text();
  size_t header = all.find(" detail send on socket ");
  ASSERT_NE(std::string::npos, header) << all;
  size_t next = all.find('\n', header) + 1;
  EXPECT_EQ(0u, all.compare(next, 13, "<cpciRegister")) << all;
  EXPECT_NE(std::string::npos,
            section.find("a message dump takes at least two lines"))
      << section;
}

TEST_F(DocumentationTest, HeaderStatesTheRetriesTheOpenMakes) {
  // A bound port that does not listen refuses every attempt.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  sleeps.clear();
  SVC_sleepHook = recordSleep;
  cp_setPort(ntohs(address.sin_port));
  int result = cp_OpenConnection();
  SVC_sleepHook = nullptr;
  close(fd);
  EXPECT_EQ(-2, result);
  ASSERT_EQ(4u, sleeps.size());
  std::string stated = "sleeping " + std::to_string(sleeps[0]) + ", " +
                       std::to_string(sleeps[1]) + ", " +
                       std::to_string(sleeps[2]) + " and " +
                       std::to_string(sleeps[3]) + " seconds";
  std::string total =
      "after those " +
      std::to_string(std::accumulate(sleeps.begin(), sleeps.end(), 0)) +
      " seconds";
  std::string text = header();
  EXPECT_NE(std::string::npos, text.find(stated)) << stated;
  EXPECT_NE(std::string::npos, text.find(total)) << total;
}

TEST_F(DocumentationTest, HeaderStatesWhatBecomesOfFilterItems) {
  TraceCapture trace("none");
  cp_setPort(agent_.port());
  ASSERT_EQ(0, cp_OpenConnection());
  ASSERT_TRUE(agent_.accept());
  int h = 0;
  ASSERT_EQ(0, cp_RegisterAttrGroup("Epoch", 1, &h));
  ASSERT_EQ(0, cp_RegistrationComplete());
  agent_.readMessage();
  agent_.send(
      "<startRequestInfo requestStartedID=\"1\" ag=\"Epoch\">"
      "<requestInfo name=\"N\"/><requestInfo value=\"V\"/>"
      "<requestInfo name=\"A\" value=\"1\"/></startRequestInfo>");
  cp_Request* request = nullptr;
  ASSERT_EQ(0, cp_WaitForRequest(&request));
  ASSERT_NE(nullptr, request->requestInfoHead);
  const RequestInfo* item = request->requestInfoHead;
  EXPECT_STREQ("A", item->name);
  EXPECT_EQ(nullptr, item->op);
  EXPECT_EQ(nullptr, item->logOp);
  EXPECT_EQ(nullptr, item->next);
  cp_FreeRequest(request);

  // The record the header quotes is the one written for the dropped items.
  const std::string record = "Received requestInfo with null name or value";
  EXPECT_TRUE(trace.contains(record));
  std::string text = header();
  EXPECT_NE(std::string::npos, text.find("the record \"" + record + "\""));
  EXPECT_NE(std::string::npos, text.find("`name` and `value` are never NULL"));
  EXPECT_EQ(std::string::npos, text.find("Texts are NULL when absent"));
}

}  // namespace
