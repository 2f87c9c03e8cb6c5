// The agent's own XML: escaping what it sends, reading what it receives.
#include <gtest/gtest.h>

#include <algorithm>

#include "MessageWriter.h"
#include "ProviderMessage.h"
#include "XmlReader.h"

namespace {

// Escaped text lands in quoted attributes of a one-line message, so line feeds and carriage
// returns become numeric references while a tab passes through. Text that already looks like a
// reference is escaped again: "&amp;" comes out as "&amp;amp;", which a single decoding turns back
// into the original five characters.
TEST(MessageWriterTest, EscapesEveryCharacterThatCouldBreakAMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"&", "&amp;"},
      {"<>", "&lt;&gt;"},
      {"\"'", "&quot;&apos;"},
      {"a\nb\rc\td", "a&#10;b&#13;c\td"},
      {"&amp;", "&amp;amp;"},
      {"x>\n", "x&gt;&#10;"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.second, MessageWriter::escape(c.first));
}

// Sends one awkward value through the id, the group name and a row, builds the message and parses
// it again. The tab travels unescaped, so the reader has to keep it; folding it to a space, as
// attribute normalisation in the XML standard does, would break the comparison.
TEST(MessageWriterTest, EscapedValuesReadBackUnchanged) {
  const std::string value = "<&>\"'\n\r\t end";
  Command c;
  c.kind = CommandKind::kRespond;
  c.id = value;
  c.group = value;
  c.rows = {{value, ""}};
  std::string xml = MessageWriter::build(c);
  // The one line feed is the terminator at the end of the message. A second one would come from
  // the value and show that it went out unescaped.
  ASSERT_EQ(1u, std::count(xml.begin(), xml.end(), '\n'))
      << "a message must stay on one line";
  XmlElement root;
  std::string error;
  ASSERT_TRUE(XmlReader::parse(xml, &root, &error)) << error;
  EXPECT_EQ(value, *root.attribute("id"));
  // Child 0 is the <attrGroup> and child 1 the <in> of the single row, whose <a> children hold the
  // values in order. The empty second value must come back as an attribute with empty text, not as
  // a missing one.
  EXPECT_EQ(value, *root.children[0].attribute("name"));
  EXPECT_EQ(value, *root.children[1].children[0].attribute("v"));
  EXPECT_EQ("", *root.children[1].children[1].attribute("v"));
}

// The declaration, the comments and the blanks before '>' are skipped, and a value in single
// quotes may hold a double quote. Numeric references work in decimal and hex and yield UTF-8:
// &#65; is A, &#x42; is B, and &#233; becomes the two bytes C3 A9.
TEST(XmlReaderTest, DecodesReferences) {
  XmlElement root;
  std::string error;
  ASSERT_TRUE(XmlReader::parse(
      "<?xml version=\"1.0\"?><!-- c --><a v=\"&lt;&gt;&amp;&quot;&apos;"
      "&#65;&#x42;&#233;\" w='\"'  ><b/><!-- x --></a>",
      &root, &error))
      << error;
  EXPECT_EQ("a", root.name);
  EXPECT_EQ("<>&\"'AB\xC3\xA9", *root.attribute("v"));
  EXPECT_EQ("\"", *root.attribute("w"));
  // The comment next to <b/> adds no child. An attribute that is not there gives a null pointer,
  // so callers have to test before they dereference.
  ASSERT_EQ(1u, root.children.size());
  EXPECT_EQ(nullptr, root.attribute("x"));
}

TEST(XmlReaderTest, RejectsWhatALenientReaderWouldLetPass) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "no element"},
      {"<a>", "missing end tag </a>"},
      {"<a></b>", "end tag </b> does not close <a>"},
      {"<a/><b/>", "text after the element"},
      {"<a>text</a>", "text inside <a>"},
      {"<a x=1/>", "attribute value not quoted"},
      {"<a x=\"1/>", "unterminated attribute value"},
      {"<a x=\"<\"/>", "'<' inside an attribute value"},
      {"<a x=\"&nbsp;\"/>", "unknown reference &nbsp;"},
      {"<a x=\"&#0;\"/>", "bad character reference"},
      {"<a x=\"&#xZZ;\"/>", "bad character reference"},
      {"<a x=\"a & b\"/>", "'&' that starts no reference"},
      {"<a x=\"1\" x=\"2\"/>", "attribute x given twice"},
      {"<a x=\"1\"y=\"2\"/>", "blank expected between attributes"},
      {"<a x>", "'=' expected"},
      {"<a/ >", "'>' expected after '/'"},
      {"<!-- open", "unfinished comment"},
      {"<a", "unfinished start tag"},
  };
  for (const auto& c : cases) {
    XmlElement root;
    std::string error;
    EXPECT_FALSE(XmlReader::parse(c.first, &root, &error)) << c.first;
    // The expected reason is searched for as a part of the error, because the reader may add more
    // to it, such as the offset.
    EXPECT_NE(std::string::npos, error.find(c.second))
        << c.first << " -> " << error;
  }
}

// A reader that recurses per element without a limit would run out of stack here. No tag is
// closed, so the input would fail in any case; it is the error text that proves the depth limit
// stopped it and not the missing end tags.
TEST(XmlReaderTest, RefusesDeepNesting) {
  std::string deep;
  for (int i = 0; i < 100000; i++) deep += "<a>";
  XmlElement root;
  std::string error;
  EXPECT_FALSE(XmlReader::parse(deep, &root, &error));
  EXPECT_NE(std::string::npos, error.find("nested too deeply")) << error;
}

TEST(ProviderMessageTest, DecodesTheRegistration) {
  ProviderMessage m = ProviderMessage::decode(
      "<cpciRegister ver=\"6\" threaded=\"1\"><attrGroupList>"
      "<attrGroup name=\"Epoch\" ver=\"1\"/><attrGroup name=\"Epoch_All\" "
      "ver=\"-2\"/></attrGroupList></cpciRegister>");
  EXPECT_EQ(MessageType::kRegister, m.type);
  // Versions stay text, as "6" and "-2" show, so nothing is lost or rejected by a conversion. The
  // version is optional, hence the dereference.
  EXPECT_EQ("6", *m.version);
  EXPECT_TRUE(m.threaded);
  ASSERT_EQ(2u, m.groups.size());
  EXPECT_EQ("Epoch_All", m.groups[1].name);
  EXPECT_EQ("-2", *m.groups[1].version);
  EXPECT_TRUE(m.notes.empty());

  ProviderMessage empty = ProviderMessage::decode(
      "<cpciRegister ver=\"6\"><attrGroupList></attrGroupList></cpciRegister>");
  EXPECT_EQ(MessageType::kRegister, empty.type);
  // A registration without a threaded attribute counts as not threaded, and an empty group list is
  // still a registration.
  EXPECT_FALSE(empty.threaded);
  EXPECT_TRUE(empty.groups.empty());
}

TEST(ProviderMessageTest, DecodesResponsesRowsAndErrors) {
  // Rows from a provider wrap their values as <in><al><a>, while MessageWriter puts <a> right
  // under <in>. Each <in> gives one row, so the second one here is a row holding one empty value,
  // which is not the same as no row.
  ProviderMessage rows = ProviderMessage::decode(
      "<dataResponse id=\"12\"><attrGroup name=\"Epoch\"><in><al>"
      "<a v=\"a&lt;b\"/><a v=\"7\"/></al></in><in><al><a v=\"\"/></al></in>"
      "</attrGroup></dataResponse>");
  EXPECT_EQ(MessageType::kResponse, rows.type);
  EXPECT_EQ("12", *rows.id);
  EXPECT_EQ("Epoch", *rows.group);
  EXPECT_FALSE(rows.rc);
  // The extra parentheses keep the macro from splitting the expected value at the commas inside
  // the braces.
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"a<b", "7"}, {""}}),
            rows.rows);
  EXPECT_TRUE(rows.notes.empty());

  ProviderMessage none = ProviderMessage::decode(
      "<dataResponse id=\"3\"><attrGroup name=\"Epoch\"></attrGroup>"
      "</dataResponse>");
  // No rows and no rc means a successful but empty answer; the error answer below also has no rows
  // and differs by its rc.
  EXPECT_TRUE(none.rows.empty());
  EXPECT_FALSE(none.rc);

  ProviderMessage error = ProviderMessage::decode(
      "<dataResponse id=\"12\"><attrGroup name=\"Epoch\"><error rc=\"3\"/>"
      "</attrGroup></dataResponse>");
  EXPECT_EQ("3", *error.rc);
  EXPECT_TRUE(error.rows.empty());
}

TEST(ProviderMessageTest, DecodesEventsRequestsAndTaskResults) {
  ProviderMessage ev = ProviderMessage::decode(
      "<pureEvent subnode=\"n1\"><attrGroup name=\"Epoch\"><in><al>"
      "<a v=\"x\"/></al></in></attrGroup></pureEvent>");
  EXPECT_EQ(MessageType::kEvent, ev.type);
  EXPECT_EQ("n1", *ev.subnode);
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"x"}}), ev.rows);
  ProviderMessage evError = ProviderMessage::decode(
      "<pureEvent><attrGroup name=\"Epoch\"><error rc=\"3\"/></attrGroup>"
      "</pureEvent>");
  EXPECT_EQ("3", *evError.rc);
  // An event with an error needs no row, so it draws no note, unlike an event with neither row nor
  // error.
  EXPECT_TRUE(evError.notes.empty());

  // The provider's filter attribute is called logicalOp, while the agent's own messages write
  // logOp. Attributes left out stay unset instead of turning into empty strings.
  ProviderMessage req = ProviderMessage::decode(
      "<dataRequest id=\"268435456\" subnode=\"node1\"><attrGroup "
      "name=\"Epoch\"/><requestInfo name=\"N\" value=\"V\" op=\"O\"/>"
      "<requestInfo name=\"M\" logicalOp=\"L\"/></dataRequest>");
  EXPECT_EQ(MessageType::kRequest, req.type);
  EXPECT_EQ("268435456", *req.id);
  EXPECT_EQ("node1", *req.subnode);
  ASSERT_EQ(2u, req.filters.size());
  EXPECT_EQ("O", *req.filters[0].op);
  EXPECT_FALSE(req.filters[0].logOp);
  EXPECT_FALSE(req.filters[1].value);
  EXPECT_EQ("L", *req.filters[1].logOp);

  ProviderMessage task = ProviderMessage::decode(
      "<taskResponse id=\"7\" rc=\"0\"><output value=\"X\" inst=\"Z\"/>"
      "<output value=\"Y\"/></taskResponse>");
  EXPECT_EQ(MessageType::kTaskResult, task.type);
  EXPECT_EQ("7", *task.id);
  EXPECT_EQ("0", *task.rc);
  ASSERT_EQ(2u, task.outputs.size());
  EXPECT_EQ("Z", *task.outputs[0].inst);
  EXPECT_FALSE(task.outputs[1].inst);
  EXPECT_EQ(MessageType::kTaskResult,
            ProviderMessage::decode("<taskResponse id=\"7\" rc=\"0\"/>").type);
}

// These messages lack something or carry something extra, yet can still be read, so the complaint
// goes into the notes. The notes are joined with "|" because the expected one may stand beside
// others.
TEST(ProviderMessageTest, NotesOddButReadableMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {"<dataResponse><attrGroup name=\"E\"/></dataResponse>",
       "<dataResponse> has no id attribute"},
      {"<dataResponse id=\"1\"/>", "no <attrGroup> in <dataResponse>"},
      {"<dataResponse id=\"1\"><attrGroup name=\"E\"><in><al><a/></al></in>"
       "</attrGroup></dataResponse>",
       "<a> has no v attribute"},
      {"<dataResponse id=\"1\"><attrGroup name=\"E\"><x/></attrGroup>"
       "</dataResponse>",
       "unexpected <x> in <attrGroup>"},
      {"<pureEvent><attrGroup name=\"E\"/></pureEvent>",
       "an event should carry one row"},
      {"<cpciRegister ver=\"6\" threaded=\"yes\"><attrGroupList/>"
       "</cpciRegister>",
       "threaded=\"yes\" is not \"1\""},
      {"<taskResponse id=\"1\"/>", "<taskResponse> has no rc attribute"},
  };
  for (const auto& c : cases) {
    ProviderMessage m = ProviderMessage::decode(c.first);
    std::string all;
    for (const std::string& n : m.notes) all += n + "|";
    EXPECT_NE(std::string::npos, all.find(c.second))
        << c.first << " -> " << all;
  }
}

// A well-formed message with an unfamiliar root is unknown and keeps the element name; text the
// XML reader refuses is malformed and keeps the reader's error. The raw text stays exactly as
// received, so it can still be shown.
TEST(ProviderMessageTest, TellsUnknownFromMalformed) {
  ProviderMessage unknown = ProviderMessage::decode("<hello/>");
  EXPECT_EQ(MessageType::kUnknown, unknown.type);
  EXPECT_EQ("hello", unknown.element);
  ProviderMessage bad = ProviderMessage::decode("<dataResponse id=1>");
  EXPECT_EQ(MessageType::kMalformed, bad.type);
  EXPECT_FALSE(bad.error.empty());
  EXPECT_EQ("<dataResponse id=1>", bad.raw);
}

}  // namespace
