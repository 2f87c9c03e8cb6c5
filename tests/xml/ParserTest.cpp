#include "xml/Parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Logs every event as text: S(name) for a start tag given EMPTY_ATTRS,
// S(name|k=v|...) for one given the parser's map (attributes sorted),
// E(name), T(text) and F(message), separated by blanks.
class RecordingHandler : public XMLHandler {
 public:
  void startElement(const char* name, HashMap* attributes) override {
    std::string event = "S(" + std::string(name);
    if (attributes != &EMPTY_ATTRS) {
      std::vector<std::pair<std::string, std::string>> pairs;
      HashMapIterator it = attributes->iterator();
      while (it.hasNext()) {
        it.next();
        pairs.emplace_back(it.getKey(), static_cast<const char*>(it.getData()));
      }
      std::sort(pairs.begin(), pairs.end());
      event += "|";
      for (size_t i = 0; i < pairs.size(); ++i)
        event += (i ? "|" : "") + pairs[i].first + "=" + pairs[i].second;
    }
    add(event + ")");
  }
  void endElement(const char* name) override {
    add("E(" + std::string(name) + ")");
  }
  void characters(const char* text) override {
    add("T(" + std::string(text) + ")");
  }
  void fatalError(const char* message) override {
    add("F(" + std::string(message) + ")");
  }

  std::string log;

 private:
  void add(const std::string& event) {
    if (!log.empty()) log += ' ';
    log += event;
  }
};

struct Case {
  const char* text;
  const char* events;
  bool result;
};

// Parses each text with one parser, as the dispatcher would parse messages
// in turn, and checks that every parse leaves the parser empty.
void checkCases(const std::vector<Case>& cases) {
  RecordingHandler handler;
  Parser parser(&handler);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string buffer = c.text;
    handler.log.clear();
    EXPECT_EQ(c.result, parser.parse(&buffer[0]));
    EXPECT_EQ(c.events, handler.log);
    EXPECT_EQ(0, parser.elementStack.getCount());
    EXPECT_EQ(0, parser.attributes.size);
  }
}

TEST(ParserTest, ReadsTagsTextAndAttributes) {
  checkCases({
      {"", "", true},
      {"<a x=\"1\" y=\"2\"></a>", "S(a|x=1|y=2) E(a)", true},
      {"<a/>", "S(a) E(a)", true},
      {"<a />", "S(a|) E(a)", true},
      {"<a x=\"1\"/>", "S(a|x=1) E(a)", true},
      {"<a>hi</a>", "S(a) T(hi) E(a)", true},
      {"<a> </a>", "S(a) T( ) E(a)", true},
      {"x<a><b/>y</a>", "T(x) S(a) S(b) E(b) T(y) E(a)", true},
      {"<a x=\"1\" x=\"2\"/>", "S(a|x=2) E(a)", true},
      {"<a  x=\"1\"   >", "S(a|x=1)", true},
      {"<a v=\"<b>\"/>", "S(a|v=<b>) E(a)", true},
      {"<a>1 > 0</a>", "S(a) T(1 > 0) E(a)", true},
      {"<a>\tb</a>", "S(a) T(\tb) E(a)", true},
      {"<a\tb=\"1\">", "S(a\tb=\"1\")", true},
      {"<>", "S()", true},
      {"< x=\"1\">", "S(|x=1)", true},
      {"<!DOCTYPE>", "S(!DOCTYPE)", true},
      {"<!-- c --><a/>", "S(a) E(a)", true},
      {"<!---->", "", true},
      {"<?xml version=\"1.0\"?><a/>", "S(a) E(a)", true},
      {"<a/>trailing", "S(a) E(a)", true},
      {"plain text", "", true},
  });
}

TEST(ParserTest, OpenElementIsReportedOnlyBeforeTrailingText) {
  checkCases({
      {"<a>", "S(a)", true},
      {"<a><b>", "S(a) S(b)", true},
      {"<a>\n", "S(a) F(Missing end tag for element: a)", false},
      {"<a><b></b>x", "S(a) S(b) E(b) F(Missing end tag for element: a)",
       false},
  });
}

TEST(ParserTest, ReportsTheFirstMalformedConstructOnly) {
  checkCases({
      {"</a>", "F(Unbalanced end tag found:a)", false},
      {"</>", "F(Unbalanced end tag found:)", false},
      {"<a></b>", "S(a) F(Mismatched end tag found: b != a)", false},
      {"<a><b></a></b>", "S(a) S(b) F(Mismatched end tag found: a != b)",
       false},
      {"</a >", "F(Element ending tags cannot have attributes)", false},
      {"</a", "F(Element ending tags cannot have attributes)", false},
      {"</a/>", "F(Unbalanced end tag found:a/)", false},
      {"<a></a/>", "S(a) F(Mismatched end tag found: a/ != a)", false},
      {"<a/ >", "F(Incorrect end of tag)", false},
      {"<a/", "F(Incorrect end of tag)", false},
      {"<", "F(Cannot find end of tag)", false},
      {"<a", "F(Cannot find end of tag)", false},
      {"<a x='1'>", "F(Attribute value does not start with quote)", false},
      {"<a x = \"1\">", "F(Attribute value does not start with quote)", false},
      {"<a x=", "F(Attribute value does not start with quote)", false},
      {"<a x=\"1>", "F(Cannot find end of attribute value)", false},
      {"<a b>", "F(Cannot find start of attribute value)", false},
      {"<!DOCTYPE x>", "F(Cannot find start of attribute value)", false},
      {"<a x=\"1\"", "F(Cannot find end of tag or start of attribute)", false},
      {"<a x=\"1\"  ", "F(Cannot find end of tag or start of attribute)",
       false},
      {"<a x=\"1\" /", "F(Incorrect end of tag found)", false},
      {"<a x=\"1\" / >", "F(Incorrect end of tag found)", false},
      {"<!-- c", "F(Unfinished comment found)", false},
      {"<!-->", "F(Unfinished comment found)", false},
      {"<?xml", "F(Unfinished declaration found)", false},
      {"<?>", "F(Unfinished declaration found)", false},
      {"<a>x</a><b v=\"&x;\"/>", "S(a) T(x) E(a) F(Unrecognized entity: x)",
       false},
  });
}

TEST(ParserTest, DecodesReferencesInTextAndValues) {
  checkCases({
      {"<a>&lt;&gt;&amp;&quot;&apos;</a>", "S(a) T(<>&\"') E(a)", true},
      {"<a v=\"&lt;&gt;&amp;&quot;&apos;\"/>", "S(a|v=<>&\"') E(a)", true},
      {"<a>&#65;&#x41;&#300;&#-191;&#x;x</a>", "S(a) T(AA,A) E(a)", true},
      {"<a>&amp;lt;</a>", "S(a) T(&lt;) E(a)", true},
      {"<a>x&#X41;y</a>", "S(a) T(x) E(a)", true},
      {"<a>a & b</a>", "S(a) T(a & b) E(a)", true},
      {"<a v=\"&\"/>", "S(a|v=&) E(a)", true},
      {"<a>&;</a>", "S(a) F(Entity name cannot be empty)", false},
      {"<a>&q;</a>", "S(a) F(Unrecognized entity: q)", false},
      {"<a>&nbsp;</a>", "S(a) F(Unrecognized entity: nbsp)", false},
      {"<a>&#;</a>", "S(a) F(Unrecognized entity: #)", false},
      {"<a v=\"&lt;&bad;\"/>", "F(Unrecognized entity: bad)", false},
  });
}

// Values are scanned many bytes at a time: the closing quote and a
// reference must be found at every offset, near the text's end too.
TEST(ParserTest, FindsQuotesAndReferencesAtEveryOffset) {
  RecordingHandler handler;
  Parser parser(&handler);
  for (int n = 0; n < 40; ++n) {
    std::string x(n, 'x'), y(40 - n, 'y');
    for (const std::string& tail : {std::string("/>"), std::string("/>") + y}) {
      std::string text =
          "<a v=\"" + x + "&amp;" + y + "\" w=\"" + x + "\"" + tail;
      SCOPED_TRACE(text);
      handler.log.clear();
      EXPECT_TRUE(parser.parse(&text[0]));
      EXPECT_EQ("S(a|v=" + x + "&" + y + "|w=" + x + ") E(a)", handler.log);
    }
  }
}

// The buffer after decoding: each reference shrinks to one byte and the
// rest moves left; a zero byte stays in place with the text after it.
TEST(ParserTest, ReplaceEntitiesRewritesInPlace) {
  struct {
    const char* text;
    std::string decoded;
  } cases[] = {
      {"no references", "no references"},
      {"a&lt;b&gt;c", "a<b>c"},
      {"&amp;amp;", "&amp;"},
      {"x&#X41;y&lt;", std::string("x\0y<", 4)},
      {"&#x4a;&#x4A;&#74;", "JJJ"},
      {"&lt; & no end", "< & no end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string buffer = c.text;
    ASSERT_TRUE(replaceEntities(nullptr, &buffer[0]));
    EXPECT_EQ(c.decoded + '\0',
              std::string(buffer.c_str(), c.decoded.size() + 1));
  }
  std::string bad = "&lt;&zz;";
  EXPECT_FALSE(replaceEntities(nullptr, &bad[0]));
}

TEST(ParserTest, WithoutHandlerChecksButDecodesOnlyValues) {
  Parser parser(nullptr);
  std::string text = "<a>&bad;</a>";
  EXPECT_TRUE(parser.parse(&text[0]));
  EXPECT_EQ("&bad;<", text.substr(3, 6));  // neither decoded nor cut
  std::string value = "<a v=\"&bad;\"/>";
  EXPECT_FALSE(parser.parse(&value[0]));
  std::string open = "<a>x";
  EXPECT_FALSE(parser.parse(&open[0]));
  EXPECT_EQ(0, parser.elementStack.getCount());
}

// More attributes than the map holds before doubling, then small tags
// again: the pooled entries must be found, replaced and returned intact.
TEST(ParserTest, ManyAttributesAcrossParses) {
  std::string text = "<a";
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 100; ++i) {
    pairs.emplace_back("k" + std::to_string(i), std::to_string(i));
    text += " " + pairs.back().first + "=\"" + pairs.back().second + "\"";
  }
  text += "/>";
  std::sort(pairs.begin(), pairs.end());
  std::string expected = "S(a";
  for (const auto& p : pairs) expected += "|" + p.first + "=" + p.second;
  expected += ") E(a)";
  checkCases({{text.c_str(), expected.c_str(), true},
              {"<b x=\"1\" y=\"2\"/>", "S(b|x=1|y=2) E(b)", true},
              {text.c_str(), expected.c_str(), true}});
}

// A handler is not meant to change the map, but one that does must not
// corrupt the parser's pool.
class MeddlingHandler : public XMLHandler {
 public:
  void startElement(const char*, HashMap* attributes) override {
    if (attributes == &EMPTY_ATTRS) return;
    seen += attributes->get("x") != nullptr;
    attributes->remove("x", nullptr);
    for (const char* key : kKeys) attributes->put(key, "added");
  }
  static constexpr const char* kKeys[] = {"p", "q", "r", "s", "t", "u"};
  int seen = 0;
};

TEST(ParserTest, SurvivesHandlerThatChangesTheMap) {
  MeddlingHandler handler;
  Parser parser(&handler);
  for (int i = 0; i < 50; ++i) {
    std::string text = "<a x=\"1\" y=\"2\"><b x=\"3\"/></a>";
    EXPECT_TRUE(parser.parse(&text[0]));
    EXPECT_EQ(0, parser.attributes.size);
  }
  EXPECT_EQ(100, handler.seen);
}

// Recycled attribute entries are kept per thread: parsers on several
// threads at once must each see exactly their own attributes.
TEST(ParserTest, ParsersOnSeveralThreadsKeepTheirAttributesApart) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      RecordingHandler handler;
      std::string id = std::to_string(t);
      std::string expected = "S(a|t=" + id + "|u=" + id + ") E(a)";
      for (int i = 0; i < 500; ++i) {
        Parser parser(&handler);
        std::string text = "<a t=\"" + id + "\" u=\"" + id + "\"/>";
        handler.log.clear();
        if (!parser.parse(&text[0]) || handler.log != expected) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(std::vector<int>(4, 0), failures);
}

// Records the attribute array of each start tag (name=value/length, in the
// order given, then whether the tag was empty) and, apart, the map's size.
// With `wantsMap` false it declines the map, and only checks that the map
// it is given holds nothing.
class ArrayHandler : public XMLHandler {
 public:
  explicit ArrayHandler(bool wantsMap) : wantsMap_(wantsMap) {}
  bool wantsAttributeMap() const override {
    ++questions;
    return wantsMap_;
  }
  void startTag(const char* name, HashMap* attributes, const XMLAttribute* list,
                int count, bool empty) override {
    log += std::string(log.empty() ? "" : " ") + name + "(";
    for (int i = 0; i < count; ++i) {
      log += std::string(i ? "," : "") + list[i].name + "=" + list[i].value +
             "/" + std::to_string(list[i].valueLength);
      if (wantsMap_ && attributes->get(list[i].name) == nullptr)
        log += "!missing";
    }
    log += empty ? ")/" : ")";
    sizes += std::string(sizes.empty() ? "" : " ") +
             std::to_string(attributes->size);
  }
  std::string log;
  std::string sizes;
  mutable int questions = 0;

 private:
  bool wantsMap_;
};

TEST(ParserTest, GivesStartTagsTheirAttributesInOrder) {
  struct {
    const char* text;
    const char* tags;
    const char* mapSizes;
  } cases[] = {
      {"<a/>", "a()/", "0"},
      {"<a >x</a>", "a()", "0"},
      {"<a x=\"1\" y=\"&lt;b\"/>", "a(x=1/1,y=<b/2)/", "2"},
      // A repeated name stays in the array each time; the map keeps the last.
      {"<a x=\"1\" x=\"22\"><b/></a>", "a(x=1/1,x=22/2) b()/", "1 0"},
      // A reference to byte 0 ends the value early for C strings only.
      {"<a v=\"p&#0;q\"/>", "a(v=p/3)/", "1"},
      {"<a p=\"1\" q=\"2\"><b r=\"3\"/><c/><d s=\"4\">t</d></a>",
       "a(p=1/1,q=2/1) b(r=3/1)/ c()/ d(s=4/1)", "2 1 0 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (bool wantsMap : {true, false}) {
      SCOPED_TRACE(wantsMap ? "with map" : "array only");
      ArrayHandler handler(wantsMap);
      Parser parser(&handler);
      for (int round = 1; round <= 2; ++round) {  // the map stays reusable
        std::string text = c.text;
        handler.log.clear();
        handler.sizes.clear();
        EXPECT_TRUE(parser.parse(&text[0]));
        EXPECT_EQ(c.tags, handler.log);
        std::string noMap = c.mapSizes;  // every size 0
        std::replace_if(
            noMap.begin(), noMap.end(), [](char d) { return d != ' '; }, '0');
        EXPECT_EQ(wantsMap ? c.mapSizes : noMap, handler.sizes);
        EXPECT_EQ(round, handler.questions);  // once per parse, not per tag
      }
    }
  }
}

// Declining the map changes nothing else the parser reports: the same
// events in the same order, and the same errors after a bad attribute.
TEST(ParserTest, DecliningTheMapKeepsEventsAndErrors) {
  class Declining : public RecordingHandler {
   public:
    bool wantsAttributeMap() const override { return false; }
    void startTag(const char* name, HashMap* attributes,
                  const XMLAttribute* list, int count, bool empty) override {
      HashMap map;  // rebuilt from the array, for RecordingHandler's log
      for (int i = 0; i < count; ++i) map.put(list[i].name, list[i].value);
      startElement(name, attributes == &EMPTY_ATTRS ? attributes : &map);
      if (empty) endElement(name);
    }
  };
  const char* texts[] = {
      "<r a=\"1\" b=\"x&amp;y\">t<s/><u c=\"2\"/></r>",
      "<r a=\"1\"><s b=\"&nope;\"/></r>",
      "<r a=\"1\" b=\"2/>",
      "<r a=\"1\" b/>",
      "<r a=\"1\"><s c=\"3\"></r>",
      "<r ><s a=\"1\" a=\"2\"/></r>",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    RecordingHandler byMap;
    Declining byArray;
    Parser withMap(&byMap);
    Parser withArray(&byArray);
    std::string one = t, two = t;
    EXPECT_EQ(withMap.parse(&one[0]), withArray.parse(&two[0]));
    EXPECT_EQ(byMap.log, byArray.log);
  }
}

TEST(XMLHandlerTest, FormatsMessagesForTheVirtualFatalError) {
  RecordingHandler handler;
  XMLHandler& base = handler;
  base.fatalError("Missing end tag for element: %s", "abc");
  base.fatalError("Mismatched end tag found: %s != %s", "b", "a");
  base.fatalError("x%sy", "");
  EXPECT_EQ(
      "F(Missing end tag for element: abc) F(Mismatched end tag found: b != "
      "a) F(xy)",
      handler.log);
}

}  // namespace
