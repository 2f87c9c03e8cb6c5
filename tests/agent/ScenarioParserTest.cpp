/*
 * Feeds scenario lines to the parser and checks the commands that come out, in many cases by
 * building their XML with MessageWriter and comparing the text. The parser carries state from line
 * to line: the next free ids, the last started id per group, and the requests a check may refer
 * to. The order of lines therefore matters, and cases that must not affect each other get a parser
 * of their own. A line that fails adds no command and leaves an error that starts with its place.
 */
#include "ScenarioParser.h"

#include <gtest/gtest.h>

#include "MessageWriter.h"

namespace {

struct LineCase {
  const char* line;
  const char* xml;  // the message the command sends, newline excluded
};

// One parser reads all the lines, so ids and started groups carry over as they would in a
// scenario. The places are "t:1", "t:2" and so on. A line that fails is reported and the rest
// still run, because an ASSERT cannot be used in a function that returns a value; callers check
// the number of commands before they index.
std::vector<Command> parseAll(const std::vector<std::string>& lines) {
  ScenarioParser parser;
  std::vector<Command> out;
  std::string error;
  for (size_t i = 0; i < lines.size(); i++)
    EXPECT_TRUE(
        parser.parseLine(lines[i], "t:" + std::to_string(i + 1), &out, &error))
        << lines[i] << ": " << error;
  return out;
}

std::string xmlOf(const Command& c) {
  std::string xml = MessageWriter::build(c);
  // The '?' stands for an empty message, because back() must not be called on an empty string. The
  // line feed is checked and then removed, so the expected texts can leave it out.
  EXPECT_EQ('\n', xml.empty() ? '?' : xml.back());
  if (!xml.empty()) xml.pop_back();
  return xml;
}

// A word name=value is an option when the command knows the name, as with rsid= and subnode=, and
// otherwise a filter item. The prefix filter: forces a filter item, so filter:rsid=x does not set
// the started id. The words op= and logop= belong to the filter item before them. "B=" sends an
// empty value, while "filter:C" sends no value attribute at all.
TEST(ScenarioParserTest, SendingLinesBecomeTheseMessages) {
  const LineCase cases[] = {
      {"started Epoch FAMUUID=abc REPUUID=def",
       "<startRequestInfo requestStartedID=\"1\" ag=\"Epoch\">"
       "<requestInfo name=\"FAMUUID\" value=\"abc\"/>"
       "<requestInfo name=\"REPUUID\" value=\"def\"/></startRequestInfo>"},
      {"started Epoch rsid=7 subnode=n1",
       "<startRequestInfo requestStartedID=\"7\" ag=\"Epoch\" "
       "subnode=\"n1\"/>"},
      {"started Epoch A=1 op=EQ logop=AND B= filter:C",
       "<startRequestInfo requestStartedID=\"1\" ag=\"Epoch\">"
       "<requestInfo name=\"A\" value=\"1\" op=\"EQ\" logOp=\"AND\"/>"
       "<requestInfo name=\"B\" value=\"\"/><requestInfo name=\"C\"/>"
       "</startRequestInfo>"},
      {"started Epoch filter:rsid=x",
       "<startRequestInfo requestStartedID=\"1\" ag=\"Epoch\">"
       "<requestInfo name=\"rsid\" value=\"x\"/></startRequestInfo>"},
      {"stopped Epoch rsid=3 shutting",
       "<stopRequestInfo requestStartedID=\"3\" ag=\"Epoch\" "
       "shuttingDown=\"true\"/>"},
      {"stopped Epoch rsid=3 shuttingDown=no",
       "<stopRequestInfo requestStartedID=\"3\" ag=\"Epoch\" "
       "shuttingDown=\"no\"/>"},
      {"request Epoch",
       "<dataRequest id=\"1\"><attrGroup name=\"Epoch\"/></dataRequest>"},
      {"request Epoch id=17 rsid=4 subnode=S1 N=V op=O logop=L",
       "<dataRequest id=\"17\" requestStartedID=\"4\" subnode=\"S1\">"
       "<attrGroup name=\"Epoch\"/>"
       "<requestInfo name=\"N\" value=\"V\" op=\"O\" logOp=\"L\"/>"
       "</dataRequest>"},
      {"task 'ls -l' user=root",
       "<taskRequest id=\"1\"><task command=\"ls -l\" user=\"root\"/>"
       "</taskRequest>"},
      {"connection 2", "<connection id=\"2\"/>"},
      {"respond id=9 group=Epoch 1 x | 2",
       "<dataResponse id=\"9\"><attrGroup name=\"Epoch\"/>"
       "<in><a v=\"1\"/><a v=\"x\"/></in><in><a v=\"2\"/></in>"
       "</dataResponse>"},
      {"respond id=9 group=Epoch error=5",
       "<dataResponse id=\"9\"><attrGroup name=\"Epoch\"/><error rc=\"5\"/>"
       "</dataResponse>"},
      {"respond id=1 group=G '|' \"a=b\"",
       "<dataResponse id=\"1\"><attrGroup name=\"G\"/>"
       "<in><a v=\"|\"/><a v=\"a=b\"/></in></dataResponse>"},
      // A filter item (or option) quoted whole keeps the blank in its
      // value; a quoted word that fills a positional slot stays whole.
      {"started Epoch 'mount=/a b' op=EQ \"subnode=n 1\"",
       "<startRequestInfo requestStartedID=\"1\" ag=\"Epoch\" "
       "subnode=\"n 1\"><requestInfo name=\"mount\" value=\"/a b\" "
       "op=\"EQ\"/></startRequestInfo>"},
      {"request 'a=b' 'filter:id=x y'",
       "<dataRequest id=\"1\"><attrGroup name=\"a=b\"/>"
       "<requestInfo name=\"id\" value=\"x y\"/></dataRequest>"},
      {"shutdown", "<shutdown/>"},
      {"raw '<foo x=\"1\"/>'", "<foo x=\"1\"/>"},
      {"  request   Epoch   # trailing comment",
       "<dataRequest id=\"1\"><attrGroup name=\"Epoch\"/></dataRequest>"},
  };
  for (const LineCase& c : cases) {
    // A fresh parser for each line is what makes the automatic ids start at 1 in each expected
    // message.
    std::vector<Command> cmds = parseAll({c.line});
    ASSERT_EQ(1u, cmds.size()) << c.line;
    EXPECT_EQ(c.xml, xmlOf(cmds[0])) << c.line;
  }
}

TEST(ScenarioParserTest, ValuesAreEscapedInTheMessage) {
  // The raw string literal hands the backslashes to the parser, which resolves \n, \r and \"
  // inside double quotes; single quotes are plain characters there. The writer then escapes the
  // result, so the two typed characters \n become a line feed and finally &#10;.
  std::vector<Command> cmds =
      parseAll({R"(started "E&G" FAMUUID="<a 'b' \"c\" & d>" X="1\n2\r")"});
  ASSERT_EQ(1u, cmds.size());
  EXPECT_EQ(
      "<startRequestInfo requestStartedID=\"1\" ag=\"E&amp;G\">"
      "<requestInfo name=\"FAMUUID\" "
      "value=\"&lt;a &apos;b&apos; &quot;c&quot; &amp; d&gt;\"/>"
      "<requestInfo name=\"X\" value=\"1&#10;2&#13;\"/></startRequestInfo>",
      xmlOf(cmds[0]));
}

// Started ids and request ids count separately, which is why both begin at 1. Requests and tasks
// share the second counter. A number given by hand moves its counter on: after id=10 the next is
// 11, and after rsid=40 the next is 41.
TEST(ScenarioParserTest, NumbersIdsAndRemembersStartedIds) {
  std::vector<Command> cmds = parseAll({
      "started Epoch",         // rsid 1
      "started Epoch_All",     // rsid 2
      "request Epoch",         // id 1
      "request Epoch id=10",   // given: later ids go past it
      "task cmd",              // id 11, shared counter
      "request Epoch id=abc",  // text ids do not move the counter
      "request Epoch",         // id 12
      "stopped Epoch",         // rsid of the last started Epoch
      "started Epoch rsid=40", "stopped Epoch",
      "started Packet_References",  // rsid 41
  });
  ASSERT_EQ(11u, cmds.size());
  EXPECT_EQ("1", *cmds[0].rsid);
  EXPECT_EQ("2", *cmds[1].rsid);
  EXPECT_EQ("1", *cmds[2].id);
  EXPECT_EQ("10", *cmds[3].id);
  EXPECT_EQ("11", *cmds[4].id);
  EXPECT_EQ("abc", *cmds[5].id);
  EXPECT_EQ("12", *cmds[6].id);
  // The lookup goes by group: Epoch_All was started later with 2, but stopping Epoch still finds
  // 1. After the start with rsid=40, the next stop of Epoch finds that one.
  EXPECT_EQ("1", *cmds[7].rsid);
  EXPECT_EQ("40", *cmds[9].rsid);
  EXPECT_EQ("41", *cmds[10].rsid);
  EXPECT_FALSE(cmds[2].rsid) << "a request names an rsid only when given";
}

// The commands sleep and timeout put their number in seconds, while the option timeout= fills the
// optional timeout of the command it stands on. That option stays unset when not given, as for
// "expect nothing", so a default can be told from a chosen time. A wait without ids gives an empty
// list.
TEST(ScenarioParserTest, ReadsWaitsAndModes) {
  std::vector<Command> cmds =
      parseAll({"sleep 0.25", "timeout 3", "wait", "wait 4 5",
                "expect event group=Epoch timeout=1.5", "expect nothing",
                "request Epoch nowait timeout=2", "task x noreply", "close"});
  ASSERT_EQ(9u, cmds.size());
  EXPECT_EQ(CommandKind::kSleep, cmds[0].kind);
  EXPECT_DOUBLE_EQ(0.25, cmds[0].seconds);
  EXPECT_EQ(CommandKind::kTimeout, cmds[1].kind);
  EXPECT_DOUBLE_EQ(3, cmds[1].seconds);
  EXPECT_TRUE(cmds[2].ids.empty());
  EXPECT_EQ((std::vector<std::string>{"4", "5"}), cmds[3].ids);
  EXPECT_EQ(ExpectKind::kEvent, cmds[4].expect);
  EXPECT_EQ("Epoch", *cmds[4].expectGroup);
  EXPECT_DOUBLE_EQ(1.5, *cmds[4].timeout);
  EXPECT_EQ(ExpectKind::kNothing, cmds[5].expect);
  EXPECT_FALSE(cmds[5].timeout);
  EXPECT_EQ(ReplyMode::kNoWait, cmds[6].reply);
  EXPECT_DOUBLE_EQ(2, *cmds[6].timeout);
  EXPECT_EQ(ReplyMode::kNoReply, cmds[7].reply);
  EXPECT_EQ(CommandKind::kClose, cmds[8].kind);
  EXPECT_EQ("t:9", cmds[8].where);
}

// Such lines succeed without adding a command, so an empty result is not a sign of failure.
TEST(ScenarioParserTest, BlankAndCommentLinesGiveNothing) {
  EXPECT_TRUE(parseAll({"", "   \t", "# started Epoch", "  # x"}).empty());
}

// Quoting changes how a word is read: a quoted command word is not recognised. A quoted name=value
// is still an option once the positional words are filled, so 'X=Y' after the task command is
// refused, while 'a=b' as a request's group is accepted. Durations have limits at both ends: a
// timeout of 0 and a sleep of 90000 are both rejected.
TEST(ScenarioParserTest, RejectsBadLinesNamingTheLine) {
  struct ErrorCase {
    const char* line;
    const char* reason;
  };
  const ErrorCase cases[] = {
      {"bogus", "unknown command 'bogus'"},
      {"'request' Epoch", "unknown command 'request'"},
      {"started", "started needs a group name"},
      {"request", "request needs a group name"},
      {"task", "task needs a command"},
      {"stopped Never", "no rsid= given and no earlier 'started Never'"},
      {"request Epoch nowait noreply", "nowait and noreply exclude"},
      {"request Epoch id=1 id=2", "option id= given twice"},
      {"request Epoch op=EQ", "op= must follow a filter item"},
      {"request Epoch A=1 op=x op=y", "filter item has two op= words"},
      {"request Epoch =v", "filter item without a name"},
      {"request Epoch Other", "unexpected word 'Other'"},
      {"task ls 'X=Y'", "unknown option X="},
      {"request Epoch timeout=0", "bad duration '0'"},
      {"request Epoch timeout=abc", "bad duration 'abc'"},
      {"sleep -1", "bad duration '-1'"},
      {"sleep 90000", "bad duration '90000'"},
      {"timeout 0", "bad duration '0'"},
      {"task ls bogus=1", "unknown option bogus="},
      {"shutdown now", "unexpected word 'now'"},
      {"stopped Epoch rsid=1 shutting shuttingDown=x", "exclude each other"},
      {"expect something", "unknown expect type 'something'"},
      {"expect close group=Epoch", "group= fits only"},
      {"raw <a x=\"1\"/>", "raw sends one word: quote the whole text"},
      {"raw", "raw needs the text to send"},
      {"started Epoch A='x", "unterminated ' quote"},
      {"started Epoch A=\"x", "unterminated \" quote"},
      {"started Epoch A=\"\\q\"", "unknown escape \\q"},
      {"check rows=1", "no request before this check"},
  };
  for (const ErrorCase& c : cases) {
    // A new parser has no earlier requests or starts, which the cases "stopped Never" and "check
    // rows=1" depend on.
    ScenarioParser parser;
    std::vector<Command> out;
    std::string error;
    EXPECT_FALSE(parser.parseLine(c.line, "f.txt:4", &out, &error)) << c.line;
    EXPECT_TRUE(out.empty()) << c.line;
    // Position 0 means that the place given to parseLine comes before the reason.
    EXPECT_EQ(0u, error.find("f.txt:4: ")) << c.line << " -> " << error;
    EXPECT_NE(std::string::npos, error.find(c.reason))
        << c.line << " -> " << error;
  }
}

// A check without id= leaves the id unset, and it is accepted even though a task came after the
// last request. The first request got id 1 from the counter, so "check id=1" finds it. The range
// 2..5 is split into a minimum and a maximum, and error=3 sets both the error flag and the code,
// which stays text.
TEST(ScenarioParserTest, ChecksNameAnEarlierRequestAndAskSomethingOfIt) {
  std::vector<Command> cmds =
      parseAll({"request E", "request E id=x", "task t id=7", "check rows=2..5",
                "check id=1 error=3", "check column=2 value='a b' row=4"});
  ASSERT_EQ(6u, cmds.size());
  EXPECT_EQ(CommandKind::kCheck, cmds[3].kind);
  EXPECT_FALSE(cmds[3].id) << "the last request";
  EXPECT_TRUE(cmds[3].answer.rows);
  EXPECT_EQ(2, cmds[3].answer.minRows);
  EXPECT_EQ(5, *cmds[3].answer.maxRows);
  EXPECT_EQ("1", *cmds[4].id);
  EXPECT_TRUE(cmds[4].answer.error);
  EXPECT_EQ("3", *cmds[4].answer.code);
  EXPECT_EQ(2, cmds[5].answer.column);
  EXPECT_EQ(4, cmds[5].answer.row);
  EXPECT_EQ("a b", cmds[5].answer.value);

  // Each check is read after a request that gets id 1 and a task with id 7, so id 7 exists but is
  // of the wrong kind and id 8 does not exist. Columns count from 1. A range needs a bound and
  // must not run backwards, and row= narrows a column check but cannot replace column=.
  const std::pair<const char*, const char*> bad[] = {
      {"check", "check needs rows=, error or column= with value="},
      {"check id=7 rows=1", "check looks at data answers, and 7 is a task"},
      {"check id=8 rows=1", "no request id=8 before this check"},
      {"check rows=abc", "bad row count 'abc'"},
      {"check rows=3..1", "bad row count '3..1'"},
      {"check rows=..", "bad row count '..'"},
      {"check column=0 value=v", "bad column '0'"},
      {"check column=1 value=v row=x", "bad row 'x'"},
      {"check column=2", "column= and value= go together"},
      {"check row=1 value=v", "column= and value= go together"},
      {"check error rows=0", "error excludes rows= and column="},
      {"check error error=3", "error and error= exclude each other"},
      {"check bogus=1", "unknown option bogus="},
  };
  for (const auto& c : bad) {
    ScenarioParser parser;
    std::vector<Command> out;
    std::string error;
    // Both setup lines have to succeed, or the check would fail for lack of a request and not for
    // the reason under test.
    ASSERT_TRUE(parser.parseLine("request E", "f:1", &out, &error));
    ASSERT_TRUE(parser.parseLine("task t id=7", "f:2", &out, &error));
    EXPECT_FALSE(parser.parseLine(c.first, "f:3", &out, &error)) << c.first;
    // The two setup commands are still there and the failed check has added nothing.
    EXPECT_EQ(2u, out.size()) << c.first;
    EXPECT_NE(std::string::npos, error.find(c.second))
        << c.first << " -> " << error;
  }
}

TEST(ScenarioParserTest, ParseTextNamesLinesAndStripsCarriageReturns) {
  ScenarioParser parser;
  std::vector<Command> out;
  std::string error;
  ASSERT_TRUE(parser.parseText("# c\r\nrequest Epoch\r\n\r\nshutdown", "s.txt",
                               &out, &error))
      << error;
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ("s.txt:2", out[0].where);
  // A carriage return left on the line would have become part of the group name.
  EXPECT_EQ("Epoch", out[0].group);
  EXPECT_EQ("s.txt:4", out[1].where);
  EXPECT_FALSE(parser.parseText("shutdown\nnope\n", "s.txt", &out, &error));
  EXPECT_EQ(0u, error.find("s.txt:2: unknown command")) << error;
}

}  // namespace
