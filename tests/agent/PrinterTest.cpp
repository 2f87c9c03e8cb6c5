// How received messages are shown: text for people, JSON for scripts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sstream>

#include "JsonObject.h"
#include "JsonPrinter.h"
#include "TextPrinter.h"
#include "TextTable.h"

namespace {

// Shared sample with rows of unequal length: three values, then two. It also holds an empty value
// and a reference that decodes to a real line feed, so both printers have to cope with gaps and
// line breaks.
ProviderMessage response() {
  return ProviderMessage::decode(
      "<dataResponse id=\"4\"><attrGroup name=\"Epoch\"><in><al>"
      "<a v=\"abc\"/><a v=\"\"/><a v=\"x\"/></al></in><in><al>"
      "<a v=\"d\"/><a v=\"a&#10;b\"/></al></in></attrGroup></dataResponse>");
}

// The two accented letters take four bytes but two places on screen. Column 1 is three characters
// wide because of "abc", so they get one blank of padding plus the gap of two. A line ends after
// its last value, without trailing blanks.
TEST(TextTableTest, AlignsColumnsByCharactersNotBytes) {
  std::string table = TextTable::render(
      {{"abc", "", "x"}, {"\xC3\xA9\xC3\xA9", "long value"}}, "  ");
  EXPECT_EQ(
      "  row  1    2           3\n"
      "  1    abc              x\n"
      "  2    \xC3\xA9\xC3\xA9   long value\n",
      table);
}

TEST(TextTableTest, KeepsEveryValueOnOneLine) {
  EXPECT_EQ("a\\nb\\r\\tc\\x01\\x7F", TextTable::visible("a\nb\r\tc\x01\x7f"));
  // A row without values still gets its number, and the header then has no value columns.
  EXPECT_EQ("  row\n  1\n", TextTable::render({{}}, "  "));
}

TEST(JsonObjectTest, QuotesAnyBytesIntoValidJson) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\xE9t\xE9", "\"\\u00e9t\\u00e9\""},           // Latin-1 bytes
      {"\xC3", "\"\\u00c3\""},                        // cut sequence
      {"\xC0\xAF", "\"\\u00c0\\u00af\""},             // overlong
      {"\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\""},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, JsonObject::quote(c.first));
}

// The match value picks the words of the heading, and the table is indented to sit below it. The
// line feed in the last value is shown as a backslash and an n, so the row keeps to one line.
TEST(TextPrinterTest, ShowsAResponseAsATable) {
  std::ostringstream out;
  TextPrinter(out, false).received(response(), Match::kAnswer);
  EXPECT_EQ(
      "<- response to request 4 (Epoch): 2 rows\n"
      "     row  1    2     3\n"
      "     1    abc        x\n"
      "     2    d    a\\nb\n",
      out.str());
}

// For answers the match value decides the heading: kAnswer names the request, kUnknownId calls it
// unknown and kLate adds "late". An rc takes the place of the row count. A registration without
// threaded is shown as single-threaded, and its group names are padded to the longest. The offset
// in the malformed case counts from zero: in "<a x=1>" the unquoted 1 is at 5.
TEST(TextPrinterTest, ShowsErrorsEventsAndFaults) {
  struct Case {
    const char* raw;
    Match match;
    const char* shown;
  };
  const Case cases[] = {
      {"<dataResponse id=\"4\"><attrGroup name=\"Epoch\"><error rc=\"3\"/>"
       "</attrGroup></dataResponse>",
       Match::kAnswer, "<- response to request 4 (Epoch): error rc 3\n"},
      {"<dataResponse id=\"9\"><attrGroup name=\"E\"></attrGroup>"
       "</dataResponse>",
       Match::kUnknownId, "<- response to unknown request 9 (E): 0 rows\n"},
      {"<dataResponse id=\"9\" subnode=\"s\"><attrGroup name=\"E\">"
       "</attrGroup></dataResponse>",
       Match::kLate,
       "<- response to request 9, late, (E, subnode s): 0 rows\n"},
      {"<pureEvent><attrGroup name=\"E\"><error rc=\"2\"/></attrGroup>"
       "</pureEvent>",
       Match::kNone, "<- event (E): error rc 2\n"},
      {"<taskResponse id=\"7\" rc=\"0\"><output value=\"X\" inst=\"Z\"/>"
       "</taskResponse>",
       Match::kAnswer,
       "<- task result to request 7: rc 0\n     output 1: X  inst Z\n"},
      {"<dataRequest id=\"5\"><attrGroup name=\"E\"/><requestInfo name=\"N\" "
       "value=\"V\" logicalOp=\"OR\"/></dataRequest>",
       Match::kNone,
       "<- provider data request 5 (E)\n     filter N = V  logicalOp OR\n"},
      {"<cpciRegister ver=\"6\"><attrGroupList><attrGroup name=\"Epoch\" "
       "ver=\"1\"/><attrGroup name=\"Packet_References\" ver=\"2\"/>"
       "</attrGroupList></cpciRegister>",
       Match::kNone,
       "<- registration: protocol 6, single-threaded, 2 groups\n"
       "     Epoch              version 1\n"
       "     Packet_References  version 2\n"},
      {"<bye/>", Match::kNone, "<- unknown message <bye>: <bye/>\n"},
      {"<a x=1>", Match::kNone,
       "<- malformed message (attribute value not quoted at offset 5): "
       "<a x=1>\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    TextPrinter(out, false).received(ProviderMessage::decode(c.raw), c.match);
    EXPECT_EQ(c.shown, out.str()) << c.raw;
  }
}

// The description follows scenario syntax, so words that would be read differently are quoted: "a
// b" has a blank, "x=y" looks like an option and "|" like a row separator. A filter item without a
// value needs the filter: prefix. The bare "|" at the end separates the first row from the empty
// second one.
TEST(TextPrinterTest, DescribesCommandsAsScenarioLines) {
  Command c;
  c.kind = CommandKind::kRequest;
  c.group = "Epoch";
  c.id = "3";
  c.filters = {FilterItem{std::string("N"), std::string("a b"),
                          std::string("EQ"), std::nullopt},
               FilterItem{std::string("M"), std::nullopt, {}, {}}};
  EXPECT_EQ("request Epoch id=3 N=\"a b\" op=EQ filter:M",
            TextPrinter::describe(c));
  Command r;
  r.kind = CommandKind::kRespond;
  r.id = "1";
  r.group = "G";
  r.rows = {{"|", "x=y", "it's"}, {}};
  EXPECT_EQ("respond id=1 group=G \"|\" \"x=y\" \"it's\" |",
            TextPrinter::describe(r));
}

// Absent fields are written as null, so scripts find the same keys in each response. The raw text
// is quoted as a whole, including the reference &#10; that appears decoded in the rows.
TEST(JsonPrinterTest, WritesOneObjectPerReceivedMessage) {
  std::ostringstream out;
  JsonPrinter(out, false).received(response(), Match::kAnswer);
  EXPECT_EQ(
      "{\"type\":\"response\",\"id\":\"4\",\"group\":\"Epoch\","
      "\"subnode\":null,\"rc\":null,"
      "\"rows\":[[\"abc\",\"\",\"x\"],[\"d\",\"a\\nb\"]],\"match\":\"answer\","
      "\"raw\":" +
          JsonObject::quote(response().raw) + "}\n",
      out.str());
}

// One printer writes all the lines, and reading them back with getline also checks that an object
// never spans two lines. The provider's own request has no match field, since it answers nothing.
TEST(JsonPrinterTest, WritesRequestsTaskResultsAndTheEnd) {
  std::ostringstream out;
  JsonPrinter p(out, false);
  p.received(ProviderMessage::decode(
                 "<dataRequest id=\"5\"><attrGroup name=\"E\"/><requestInfo "
                 "name=\"N\" value=\"V\"/></dataRequest>"),
             Match::kNone);
  p.received(ProviderMessage::decode("<taskResponse id=\"7\" rc=\"1\"><output "
                                     "value=\"X\"/></taskResponse>"),
             Match::kDuplicate);
  // The second argument is a wait status, which holds the exit code in its second byte: 7 << 8 is
  // a normal exit with code 7, so signal is null.
  p.exited(42, 7 << 8, false);
  Summary s;
  s.requests = 2;
  s.answered = 1;
  s.unanswered = 1;
  s.failures = {"request 1 (E) not answered within 1 s"};
  p.summary(s);
  Command sent;
  sent.kind = CommandKind::kShutdown;
  p.sent(sent, "<shutdown/>\n", true);  // only with verbose
  std::istringstream lines(out.str());
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(
      "{\"type\":\"request\",\"id\":\"5\",\"group\":\"E\",\"subnode\":null,"
      "\"filters\":[{\"name\":\"N\",\"value\":\"V\",\"op\":null,"
      "\"logicalOp\":null}],\"raw\":\"<dataRequest id=\\\"5\\\"><attrGroup "
      "name=\\\"E\\\"/><requestInfo name=\\\"N\\\" value=\\\"V\\\"/>"
      "</dataRequest>\"}",
      line);
  std::getline(lines, line);
  // Position 0 ties the text to the start of the line; the raw field that follows is left
  // unchecked.
  EXPECT_EQ(0u, line.find("{\"type\":\"taskresult\",\"id\":\"7\",\"rc\":1,"
                          "\"outputs\":[{\"value\":\"X\",\"inst\":null}],"
                          "\"match\":\"duplicate\","))
      << line;
  std::getline(lines, line);
  EXPECT_EQ(
      "{\"type\":\"exit\",\"pid\":42,\"status\":7,\"signal\":null,"
      "\"killedByAgent\":false}",
      line);
  std::getline(lines, line);
  EXPECT_EQ(
      "{\"type\":\"summary\",\"ok\":false,\"requests\":2,\"answered\":1,"
      "\"unanswered\":1,\"failures\":[\"request 1 (E) not answered within 1 "
      "s\"]}",
      line);
  // The sent command came last, so a line left over here would mean it was printed although the
  // printer is not verbose.
  EXPECT_FALSE(std::getline(lines, line)) << "unexpected: " << line;
}

// JSON allows neither a leading zero nor a plus sign in a number, so "03" and "+3" stay strings.
// So does the sixteen-digit code, although it is all digits. A missing rc gives null and an empty
// one an empty string, which keeps the two apart. The commas around the expected text make sure
// the whole field is compared.
TEST(JsonPrinterTest, WritesResultCodesAsNumbers) {
  const std::pair<std::string, const char*> cases[] = {
      {"<dataResponse id=\"1\"><attrGroup name=\"E\"><error rc=\"3\"/>"
       "</attrGroup></dataResponse>",
       ",\"rc\":3,"},
      {"<pureEvent><attrGroup name=\"E\"><error rc=\"-12\"/></attrGroup>"
       "</pureEvent>",
       ",\"rc\":-12,"},
      {"<taskResponse id=\"7\" rc=\"0\"/>", ",\"rc\":0,"},
      // A code that is not written as a plain number stays the text it was.
      {"<taskResponse id=\"7\" rc=\"03\"/>", ",\"rc\":\"03\","},
      {"<taskResponse id=\"7\" rc=\"+3\"/>", ",\"rc\":\"+3\","},
      {"<taskResponse id=\"7\" rc=\"x\"/>", ",\"rc\":\"x\","},
      {"<taskResponse id=\"7\" rc=\"\"/>", ",\"rc\":\"\","},
      {"<taskResponse id=\"7\" rc=\"1234567890123456\"/>",
       ",\"rc\":\"1234567890123456\","},
      {"<taskResponse id=\"7\"/>", ",\"rc\":null,"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    JsonPrinter(out, false)
        .received(ProviderMessage::decode(c.first), Match::kAnswer);
    EXPECT_NE(std::string::npos, out.str().find(c.second)) << out.str();
  }
}

}  // namespace
