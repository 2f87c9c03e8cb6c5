/*
 * Runs XML messages through the parser into a ClientRequestXMLHandler and compares what the
 * handler then holds with an expected line of text. describe flattens the handler into that line,
 * and checkCases takes each message through two routes, the parser alone and a forwarding handler
 * that passes on start tags only, which must agree. The handler's texts point into the parsed
 * buffer, so a buffer has to outlive the last look at its handler. Tests of trace output send the
 * records to a temporary file for the life of a TraceCapture and read them back from there.
 */
#include "cpci/ClientRequestXMLHandler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/Trace.h"
#include "util/List.h"
#include "xml/Parser.h"

namespace {

// Everything the dispatcher can read from a handler, as one line: the flags
// that are set, the texts that are present, the numbers that moved from
// their initial values, the filter items and the rows.
std::string describe(ClientRequestXMLHandler& h) {
  // The order of the words is fixed here and does not follow the message: requestStartedID="3"
  // ag="Epoch" still comes out as "ag=Epoch rsid=3". Something at its initial value adds no word,
  // so a handler that recorded nothing gives an empty string.
  std::string out;
  auto word = [&out](const std::string& w) {
    if (!out.empty()) out += ' ';
    out += w;
  };
  auto flag = [&](bool set, const char* name) {
    if (set) word(name);
  };
  auto text = [&](const char* label, const char* value) {
    if (value != nullptr) word(std::string(label) + "=" + value);
  };
  // A dash stands for an absent part so that the four positions of an item stay readable, as in
  // item(b,2,-,AND) for an item without op.
  auto orDash = [](const char* s) { return std::string(s ? s : "-"); };
  flag(h.isDataRequest(), "dataRequest");
  flag(h.isTaskRequest(), "taskRequest");
  flag(h.isRequestStartedRequest(), "started");
  flag(h.isRequestStoppedRequest(), "stopped");
  flag(h.isShuttingDown(), "shuttingDown");
  flag(h.isShutdownRequest(), "shutdown");
  flag(h.isConnection(), "connection");
  flag(h.isDataResponse(), "dataResponse");
  text("ag", h.getAttrGroup());
  text("task", h.getTaskRequest());
  text("user", h.getTaskRequestUser());
  text("id", h.requestId);
  text("rsid", h.requestStartedID);
  text("subnode", h.subnode);
  // Here 1 counts as untouched, so <connection/> shows no number, while id="x", which reads as 0,
  // shows conn=0.
  if (h.connectionId != 1) word("conn=" + std::to_string(h.connectionId));
  if (h.errorRc != 0) word("rc=" + std::to_string(h.errorRc));
  for (RequestInfo* i = h.getRequestInfoHead(); i != nullptr; i = i->next)
    word("item(" + orDash(i->name) + "," + orDash(i->value) + "," +
         orDash(i->op) + "," + orDash(i->logOp) + ")");
  // A null list adds no word at all, whereas a row without values still shows as [], so <in/> can
  // be told from a message without rows.
  if (List* rows = h.getResponseDataList()) {
    std::string all = "rows";
    for (int r = 0; r < rows->getCount(); ++r) {
      // The lists hold untyped pointers: each row is itself a List, and its values are C strings.
      // A value must not be null, since std::string cannot be built from a null pointer; a missing
      // v therefore has to arrive as an empty string.
      const List* row = static_cast<const List*>(rows->get(r));
      all += "[";
      for (int v = 0; v < row->getCount(); ++v)
        all +=
            (v ? "," : "") + std::string(static_cast<const char*>(row->get(v)));
      all += "]";
    }
    word(all);
  }
  return out;
}

// The result of parse is ignored, so for a malformed message this describes what was recorded
// before the error.
std::string parseAndDescribe(const std::string& message) {
  ClientRequestXMLHandler handler;
  Parser parser(&handler);
  // parse decodes in place and needs a writable copy. The copy is a local of this function because
  // the handler still points into it when describe runs.
  std::string buffer = message;
  parser.parse(&buffer[0]);
  return describe(handler);
}

// Passes start tags to `inner` through startElement, with the parser's map
// of every attribute, as a caller that has no array would.
class MapOnly : public XMLHandler {
 public:
  // Does not own the inner handler. End tags, text and errors are not passed on, so the inner
  // handler has to build its rows from start tags alone to give the same result on this route.
  explicit MapOnly(ClientRequestXMLHandler* inner) : inner_(inner) {}
  void startElement(const char* name, HashMap* attributes) override {
    inner_->startElement(name, attributes);
  }

 private:
  ClientRequestXMLHandler* inner_;
};

std::string parseByMapAndDescribe(const std::string& message) {
  ClientRequestXMLHandler handler;
  MapOnly forward(&handler);
  Parser parser(&forward);
  std::string buffer = message;
  parser.parse(&buffer[0]);
  return describe(handler);
}

// Captures the trace records written while it lives.
class TraceCapture {
 public:
  explicit TraceCapture(const char* classes) {
    // mkstemp writes the final name over the X's, hence an array and not a literal. Only the name
    // is needed afterwards, so the descriptor is closed at once.
    char path[] = "/tmp/xmltraceXXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    path_ = path;
    TRC_SetFile(path_.c_str());
    TRC_SetClasses(classes);
  }
  ~TraceCapture() {
    // Puts back fixed settings, not the ones found at construction. Captures must therefore not
    // overlap: the end of an inner one would also end the redirection of the outer one.
    TRC_SetClasses("error");
    TRC_SetFile(nullptr);
    unlink(path_.c_str());
  }
  // The texts of the records, each prefixed with its class label; with
  // `flow`, only the flow records, as "function text".
  std::vector<std::string> records(bool flow = false) const {
    // Reads the file from its start on each call, and the destructor deletes that file, so the
    // records have to be fetched while the capture lives.
    std::vector<std::string> out;
    std::ifstream in(path_);
    std::string line;
    // Captures the function, the class label and the text. The number after the function is
    // matched but not captured, so moving code within the handler's source does not upset the
    // expected records. Lines that name another source file do not match and are skipped.
    static const std::regex kRecord(
        R"(^\S+ \S+ ClientRequestXMLHandler\.cpp (\S+):\d+ (\w+) (.*)$)");
    std::smatch m;
    while (std::getline(in, line)) {
      // The two kinds never mix: flow records come out only when asked for, and then without the
      // others. The match refers to the characters of line, so its parts are copied before the
      // next getline.
      if (std::regex_match(line, m, kRecord) && (m[2] == "flow") == flow)
        out.push_back((flow ? m[1].str() : m[2].str()) + " " + m[3].str());
    }
    return out;
  }

 private:
  std::string path_;
};

struct Case {
  const char* message;
  const char* recorded;
};

// Both routes start from a new handler for each message, so no case sees values left by an earlier
// one.
void checkCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.recorded, parseAndDescribe(c.message));
    // The handler declines the parser's map, yet still reads one given
    // through startElement.
    EXPECT_EQ(c.recorded, parseByMapAndDescribe(c.message));
  }
}

// One handler gathers the whole message: a dataRequest followed by a taskRequest leaves both flags
// set, with the id of the later one.
TEST(ClientRequestXMLHandlerTest, RecordsEachKindOfMessage) {
  checkCases({
      {"<dataRequest id=\"17\" requestStartedID=\"4\" subnode=\"S1\">"
       "<attrGroup name=\"Epoch\"/>"
       "<requestInfo name=\"N\" value=\"V\" op=\"O\" logOp=\"L\"/>"
       "</dataRequest>",
       "dataRequest ag=Epoch id=17 rsid=4 subnode=S1 item(N,V,O,L)"},
      {"<taskRequest id=\"5\"><task command=\"ls -l\" user=\"root\"/>"
       "</taskRequest>",
       "taskRequest task=ls -l user=root id=5"},
      {"<startRequestInfo requestStartedID=\"3\" ag=\"Epoch\"/>",
       "started ag=Epoch rsid=3"},
      {"<stopRequestInfo requestStartedID=\"3\" ag=\"Epoch\" "
       "shuttingDown=\"true\"/>",
       "stopped shuttingDown ag=Epoch rsid=3"},
      {"<shutdown/>", "shuttingDown shutdown"},
      {"<dataResponse id=\"268435456\"><attrGroup name=\"Epoch\"/>"
       "<in><a v=\"1\"/><a v=\"x\"/></in><in><a v=\"2\"/></in>"
       "</dataResponse>",
       "dataResponse ag=Epoch id=268435456 rows[1,x][2]"},
      {"<dataResponse id=\"9\"><attrGroup name=\"Epoch\"/><error rc=\"5\"/>"
       "</dataResponse>",
       "dataResponse ag=Epoch id=9 rc=5"},
      {"<connection id=\"2\"/>", "connection conn=2"},
      {"<dataRequest id=\"1\"/><taskRequest id=\"2\"/>",
       "dataRequest taskRequest id=2"},
      {"<foo bar=\"1\"/>", ""},
      {"<attrGroup name=\"a&amp;b &lt;c&gt;\"/>", "ag=a&b <c>"},
  });
}

// The flag is decided at the notification's own tag from what is known by then. An attrGroup
// before startRequestInfo supplies the missing group, while one after it is recorded but comes too
// late to set "started".
TEST(ClientRequestXMLHandlerTest, NotificationsNeedGroupAndId) {
  checkCases({
      {"<stopRequestInfo ag=\"Epoch\"/>", "ag=Epoch"},
      {"<startRequestInfo ag=\"Epoch\"/>", "ag=Epoch"},
      {"<attrGroup name=\"Epoch\"/><startRequestInfo requestStartedID=\"3\"/>",
       "started ag=Epoch rsid=3"},
      {"<startRequestInfo requestStartedID=\"3\"/><attrGroup name=\"Epoch\"/>",
       "ag=Epoch rsid=3"},
      {"<attrGroup name=\"Epoch\"/><stopRequestInfo requestStartedID=\"3\"/>",
       "stopped ag=Epoch rsid=3"},
  });
}

// A stopRequestInfo without the attribute also clears the state: after <shutdown/> it removes
// shuttingDown but leaves shutdown set. The leading blank in " TRUE" is enough to make the value
// count as false.
TEST(ClientRequestXMLHandlerTest, ShuttingDownIsExactlyTrueInAnyCase) {
  checkCases({
      {"<stopRequestInfo requestStartedID=\"3\" ag=\"E\" "
       "shuttingDown=\"tRuE\"/>",
       "stopped shuttingDown ag=E rsid=3"},
      {"<stopRequestInfo requestStartedID=\"3\" ag=\"E\" shuttingDown=\"no\"/>",
       "stopped ag=E rsid=3"},
      {"<stopRequestInfo requestStartedID=\"3\" ag=\"E\" "
       "shuttingDown=\" TRUE\"/>",
       "stopped ag=E rsid=3"},
      {"<stopRequestInfo requestStartedID=\"3\" ag=\"E\"/>",
       "stopped ag=E rsid=3"},
      {"<shutdown/><stopRequestInfo requestStartedID=\"3\" ag=\"E\"/>",
       "stopped shutdown ag=E rsid=3"},
  });
}

// Only an attribute that is present replaces a value. The second attrGroup has no subnode, so B
// from the first one stays, and the nested empty dataRequest leaves id 1 and rsid 2 alone.
TEST(ClientRequestXMLHandlerTest, LaterValuesReplaceEarlierOnes) {
  checkCases({
      {"<dataRequest id=\"1\" subnode=\"A\"><attrGroup name=\"X\" "
       "subnode=\"B\"/><attrGroup name=\"Y\"/></dataRequest>",
       "dataRequest ag=Y id=1 subnode=B"},
      {"<dataRequest id=\"1\" requestStartedID=\"2\"><dataRequest/>"
       "</dataRequest>",
       "dataRequest id=1 rsid=2"},
      {"<connection id=\"2\"/><connection id=\"x\"/>", "connection conn=0"},
  });
}

TEST(ClientRequestXMLHandlerTest, FilterItemsKeepOrderAndAbsentParts) {
  checkCases({
      {"<requestInfo name=\"a\" value=\"1\" op=\"EQ\"/>"
       "<requestInfo name=\"b\" value=\"2\" logOp=\"AND\"/>"
       "<requestInfo/>",
       "item(a,1,EQ,-) item(b,2,-,AND) item(-,-,-,-)"},
  });
}

// What the message leaves open: a number without its attribute keeps its
// value; a value outside any row is dropped; a row value without v keeps
// its column as an empty value.
TEST(ClientRequestXMLHandlerTest, IncompleteElementsKeepWhatWasRead) {
  TraceCapture quiet("none");  // the bad reference's record stays off stderr
  // The bad reference stops the parser before it reports that start tag, so the second row ends up
  // with 2 alone and the first row is unaffected.
  checkCases({
      {"<error/>", ""},
      {"<error rc=\"5\"/><error/>", "rc=5"},
      {"<connection/>", "connection"},
      {"<a v=\"1\"/><in><a v=\"2\"/></in>", "rows[2]"},
      {"<in><a v=\"1\"/><a/><a v=\"3\"/></in><in/>", "rows[1,,3][]"},
      {"<dataResponse id=\"1\"><in><a v=\"1\"/></in><in><a v=\"2\"/>"
       "<a v=\"&bad;\"/></in></dataResponse>",
       "dataResponse id=1 rows[1][2]"},
  });
}

TEST(ClientRequestXMLHandlerTest, LongRowsKeepEveryValue) {
  std::string message = "<dataResponse id=\"1\"><in>";
  std::string expected = "dataResponse id=1 rows[";
  // Message and expected text grow together, from 0 to 24, so a lost or reordered value shows up
  // in the comparison.
  for (int i = 0; i < 25; ++i) {
    message += "<a v=\"" + std::to_string(i) + "\"/>";
    expected += (i ? "," : "") + std::to_string(i);
  }
  EXPECT_EQ(expected + "]", parseAndDescribe(message + "</in></dataResponse>"));
}

TEST(ClientRequestXMLHandlerTest, DetailRecordsNameWhatIsMissing) {
  TraceCapture capture("detail");
  parseAndDescribe(
      "<foo/><taskRequest/><requestInfo name=\"n\"/>"
      "<startRequestInfo ag=\"E\"/><stopRequestInfo/><dataRequest/>"
      "<dataResponse/>");
  std::vector<std::string> expected = {
      "detail unknown element:<foo>",
      "detail received task request",
      "detail id is null",
      "detail request filter info",
      "detail request filter info - value is null",
      "detail received requestInfo n, val (null)",
      "detail request started",
      "detail request started - requestStartedID is null",
      "detail request stopped",
      "detail id is null",
      "detail requestStartedID is null",
      "detail id is null",
  };
  EXPECT_EQ(expected, capture.records());
}

// Rows and values take a way of their own while flow records are off; with
// flow on, every start and end tag still has its entry and exit, from the
// next message (the classes are read at reset) of a handler that read one
// while flow was off.
TEST(ClientRequestXMLHandlerTest, FlowRecordsCoverEveryRowAndValue) {
  const std::string message =
      "<dataResponse id=\"1\"><in><a v=\"1\"/><a v=\"&amp;\"/></in>"
      "</dataResponse>";
  ClientRequestXMLHandler handler;
  Parser parser(&handler);
  std::string first = message;
  parser.parse(&first[0]);
  std::string second = message;  // the handler's texts point into it
  std::vector<std::string> records;
  {
    TraceCapture capture("flow");
    // Must come after the capture has switched flow on. It also drops the first message's values,
    // so the final description shows one row and not two.
    handler.reset();
    parser.parse(&second[0]);
    records = capture.records(true);
  }
  EXPECT_EQ("dataResponse id=1 rows[1,&]", describe(handler));
  const std::string start = "ClientRequestXMLHandler::startElement ";
  const std::string end = "ClientRequestXMLHandler::endElement ";
  std::vector<std::string> expected;
  // One entry per call for four elements, where an empty tag gives a start and an end. Each call's
  // enter is directly followed by its exit, so the eight calls make sixteen records.
  for (const std::string* f :
       {&start, &start, &start, &end, &start, &end, &end, &end}) {
    expected.push_back(*f + "enter");
    expected.push_back(*f + "exit");
  }
  EXPECT_EQ(expected, records);
}

// The single quote around x stops the parse, yet the id read before it stays recorded.
TEST(ClientRequestXMLHandlerTest, ParseErrorIsWrittenWhateverTheClasses) {
  TraceCapture capture("none");
  EXPECT_EQ("dataRequest id=1",
            parseAndDescribe("<dataRequest id=\"1\"><foo/><a x='1'/>"));
  std::vector<std::string> expected = {
      "error Client request parse error found: Attribute value does not "
      "start with quote"};
  EXPECT_EQ(expected, capture.records());
}

}  // namespace
