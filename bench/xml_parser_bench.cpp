// Parsing agent messages: our in-place parser driving the agent message
// handler, against expat's SAX parser with a handler that records the same
// facts, and against pugixml's in-place DOM parse.
//
// Each iteration copies the message into a buffer (ours and pugixml rewrite
// it; expat gets the same copy so that the copy costs the same everywhere),
// creates the parser and the recorder, parses, and destroys both; and for
// all three also with one parser kept across messages (the *_reused runs):
// ours with its handler reset before each message, which is what the
// dispatcher pays per message, pugixml loading into the same document and
// expat reset between messages. Bytes per second are the message bytes
// parsed.
//
// The responses come twice: with the sample values below, two of nine of
// which hold a reference, and with every value holding one
// ("value&amp;17"), where decoding weighs most.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "cpci/ClientRequestXMLHandler.h"
#include "util/List.h"
#include "xml/Parser.h"

namespace {

// ---- The messages ----

const char* const kValues[] = {
    "3f2a9c1e-7b44-4d0a-9e21-5c8f0b6d1a77",
    "Epoch 2024-05-17 10:42:07",
    "1715942527",
    "primary &amp; replica",
    "ok",
    "/var/adm/ostra/cache/global_monitor/epochdp17.log",
    "0",
    "node-&lt;east&gt;-04",
    "98.5",
};

std::string dataRequest() {
  return "<dataRequest id=\"17\" requestStartedID=\"4\" subnode=\"GM:host1\">"
         "<attrGroup name=\"Epoch\"/>"
         "<requestInfo name=\"FAMUUID\" "
         "value=\"3f2a9c1e-7b44-4d0a-9e21-5c8f0b6d1a77\" op=\"EQ\" "
         "logOp=\"AND\"/>"
         "<requestInfo name=\"REPUUID\" "
         "value=\"9d0c7e55-1a2b-4c3d-8e9f-0a1b2c3d4e5f\" op=\"EQ\" "
         "logOp=\"AND\"/>"
         "<requestInfo name=\"CONCAT\" value=\"a&amp;b;c\" op=\"EQ\"/>"
         "</dataRequest>";
}

// A data response of `rows` rows of nine values: the sample values, or
// with `references` "value&amp;N" for the N-th value of the row.
std::string dataResponse(int rows, bool references = false) {
  std::string text =
      "<dataResponse id=\"268435457\" subnode=\"GM:host1\">"
      "<attrGroup name=\"Epoch\"/>";
  for (int r = 0; r < rows; ++r) {
    text += "<in>";
    int n = 0;
    for (const char* v : kValues) {
      text += "<a v=\"";
      text += references ? "value&amp;" + std::to_string(10 + n++) : v;
      text += "\"/>";
    }
    text += "</in>";
  }
  return text + "</dataResponse>";
}

// ---- What a recorder must have found, to check all three agree ----

struct Facts {
  bool dataRequest = false;
  bool dataResponse = false;
  std::string group;
  std::string id;
  int filterItems = 0;
  int rows = 0;
  size_t valueBytes = 0;  // total length of the decoded row values
  bool operator==(const Facts& o) const {
    return dataRequest == o.dataRequest && dataResponse == o.dataResponse &&
           group == o.group && id == o.id && filterItems == o.filterItems &&
           rows == o.rows && valueBytes == o.valueBytes;
  }
};

// The per-message readers below are kept out of line, so that a profiler
// can count the instructions of one call (valgrind --tool=callgrind).
#define CPCI_BENCH_OUT_OF_LINE __attribute__((noinline))

// ---- Ours ----

Facts oursOnce(char* buffer, size_t) {
  ClientRequestXMLHandler handler;
  Parser parser(&handler);
  parser.parse(buffer);
  Facts f;
  f.dataRequest = handler.isDataRequest();
  f.dataResponse = handler.isDataResponse();
  f.group = handler.getAttrGroup() ? handler.getAttrGroup() : "";
  f.id = handler.requestId ? handler.requestId : "";
  for (RequestInfo* i = handler.getRequestInfoHead(); i; i = i->next)
    ++f.filterItems;
  if (List* rows = handler.getResponseDataList()) {
    f.rows = rows->getCount();
    for (int r = 0; r < rows->getCount(); ++r) {
      const List* row = static_cast<const List*>(rows->get(r));
      for (int v = 0; v < row->getCount(); ++v)
        f.valueBytes += strlen(static_cast<const char*>(row->get(v)));
    }
  }
  return f;
}

CPCI_BENCH_OUT_OF_LINE void oursParse(char* buffer, size_t) {
  ClientRequestXMLHandler handler;
  Parser parser(&handler);
  parser.parse(buffer);
  benchmark::DoNotOptimize(handler.getResponseDataList());
}

// One parser and handler kept for every message, the handler reset before
// each, as the dispatcher now keeps them for its connection.
CPCI_BENCH_OUT_OF_LINE void oursReusedParse(char* buffer, size_t) {
  static ClientRequestXMLHandler handler;
  static Parser parser(&handler);
  handler.reset();
  parser.parse(buffer);
  benchmark::DoNotOptimize(handler.getResponseDataList());
}

// ---- expat ----

// The agent message grammar recorded from expat's events: the same flags,
// text copies, filter items and rows (values kept in one flat array with
// row boundaries, so that a row costs no allocation of its own).
struct ExpatRecorder {
  struct Item {
    std::string name, value, op, logOp;
  };
  bool dataRequest = false, taskRequest = false, started = false,
       stopped = false, shuttingDown = false, shutdown = false,
       connection = false, dataResponse = false;
  std::string attrGroupName, taskCommand, taskUser, requestId, requestStartedID,
      subnode;
  int connectionId = 1, errorRc = 0;
  std::vector<Item> items;
  std::vector<std::string> values;
  std::vector<size_t> rowStarts;

  static const char* find(const char** atts, const char* key) {
    for (; *atts != nullptr; atts += 2)
      if (strcmp(atts[0], key) == 0) return atts[1];
    return nullptr;
  }
  static void copy(std::string* member, const char* value) {
    if (value != nullptr) member->assign(value);
  }

  static void XMLCALL start(void* user, const char* name, const char** atts) {
    ExpatRecorder* r = static_cast<ExpatRecorder*>(user);
    copy(&r->subnode, find(atts, "subnode"));
    switch (name[0]) {
      case 'a':
        if (name[1] == '\0') {
          if (r->rowStarts.empty()) return;
          const char* v = find(atts, "v");
          r->values.emplace_back(v ? v : "");
        } else if (strcmp(name, "attrGroup") == 0) {
          copy(&r->attrGroupName, find(atts, "name"));
        }
        return;
      case 'c':
        if (strcmp(name, "connection") == 0) {
          r->connection = true;
          if (const char* id = find(atts, "id")) r->connectionId = atoi(id);
        }
        return;
      case 'd':
        if (strcmp(name, "dataRequest") == 0) {
          r->dataRequest = true;
          copy(&r->requestId, find(atts, "id"));
          copy(&r->requestStartedID, find(atts, "requestStartedID"));
        } else if (strcmp(name, "dataResponse") == 0) {
          r->dataResponse = true;
          copy(&r->requestId, find(atts, "id"));
        }
        return;
      case 'e':
        if (strcmp(name, "error") == 0)
          if (const char* rc = find(atts, "rc")) r->errorRc = atoi(rc);
        return;
      case 'i':
        if (strcmp(name, "in") == 0) r->rowStarts.push_back(r->values.size());
        return;
      case 'r':
        if (strcmp(name, "requestInfo") == 0) {
          r->items.emplace_back();
          Item& i = r->items.back();
          copy(&i.name, find(atts, "name"));
          copy(&i.value, find(atts, "value"));
          copy(&i.op, find(atts, "op"));
          copy(&i.logOp, find(atts, "logOp"));
        }
        return;
      case 's':
        if (strcmp(name, "startRequestInfo") == 0 ||
            strcmp(name, "stopRequestInfo") == 0) {
          copy(&r->requestStartedID, find(atts, "requestStartedID"));
          copy(&r->attrGroupName, find(atts, "ag"));
          bool valid =
              !r->attrGroupName.empty() && !r->requestStartedID.empty();
          if (name[2] == 'a') {
            r->started = valid;
          } else {
            r->stopped = valid;
            const char* s = find(atts, "shuttingDown");
            r->shuttingDown = s != nullptr && strcasecmp(s, "TRUE") == 0;
          }
        } else if (strcmp(name, "shutdown") == 0) {
          r->shutdown = r->shuttingDown = true;
        }
        return;
      case 't':
        if (strcmp(name, "taskRequest") == 0) {
          r->taskRequest = true;
          copy(&r->requestId, find(atts, "id"));
        } else if (strcmp(name, "task") == 0) {
          copy(&r->taskCommand, find(atts, "command"));
          copy(&r->taskUser, find(atts, "user"));
        }
        return;
      default:
        return;
    }
  }
  static void XMLCALL end(void*, const char*) {}
};

Facts expatOnce(char* buffer, size_t size) {
  ExpatRecorder r;
  XML_Parser p = XML_ParserCreate(nullptr);
  XML_SetUserData(p, &r);
  XML_SetElementHandler(p, &ExpatRecorder::start, &ExpatRecorder::end);
  if (XML_Parse(p, buffer, static_cast<int>(size), 1) != XML_STATUS_OK) {
    fprintf(stderr, "expat: %s\n", XML_ErrorString(XML_GetErrorCode(p)));
    abort();
  }
  XML_ParserFree(p);
  Facts f;
  f.dataRequest = r.dataRequest;
  f.dataResponse = r.dataResponse;
  f.group = r.attrGroupName;
  f.id = r.requestId;
  f.filterItems = static_cast<int>(r.items.size());
  f.rows = static_cast<int>(r.rowStarts.size());
  for (const std::string& v : r.values) f.valueBytes += v.size();
  return f;
}

CPCI_BENCH_OUT_OF_LINE void expatParse(char* buffer, size_t size) {
  ExpatRecorder r;
  XML_Parser p = XML_ParserCreate(nullptr);
  XML_SetUserData(p, &r);
  XML_SetElementHandler(p, &ExpatRecorder::start, &ExpatRecorder::end);
  XML_Parse(p, buffer, static_cast<int>(size), 1);
  XML_ParserFree(p);
  benchmark::DoNotOptimize(r.values.data());
}

// One parser for every message, reset before each; the recorder is emptied
// as a fresh one would be.
CPCI_BENCH_OUT_OF_LINE void expatReusedParse(char* buffer, size_t size) {
  static ExpatRecorder r;
  static XML_Parser p = XML_ParserCreate(nullptr);
  r = ExpatRecorder();
  XML_ParserReset(p, nullptr);
  XML_SetUserData(p, &r);
  XML_SetElementHandler(p, &ExpatRecorder::start, &ExpatRecorder::end);
  XML_Parse(p, buffer, static_cast<int>(size), 1);
  benchmark::DoNotOptimize(r.values.data());
}

// ---- pugixml ----

constexpr unsigned kPugiMinimal = pugi::parse_minimal | pugi::parse_escapes;

Facts pugiOnce(char* buffer, size_t size) {
  pugi::xml_document doc;
  if (!doc.load_buffer_inplace(buffer, size, kPugiMinimal)) abort();
  Facts f;
  pugi::xml_node root = doc.first_child();
  f.dataRequest = strcmp(root.name(), "dataRequest") == 0;
  f.dataResponse = strcmp(root.name(), "dataResponse") == 0;
  f.id = root.attribute("id").value();
  f.group = root.child("attrGroup").attribute("name").value();
  for (pugi::xml_node n : root.children("requestInfo")) {
    (void)n;
    ++f.filterItems;
  }
  for (pugi::xml_node row : root.children("in")) {
    ++f.rows;
    for (pugi::xml_node a : row.children("a"))
      f.valueBytes += strlen(a.attribute("v").value());
  }
  return f;
}

template <unsigned kFlags>
CPCI_BENCH_OUT_OF_LINE void pugiParse(char* buffer, size_t size) {
  pugi::xml_document doc;
  pugi::xml_parse_result result = doc.load_buffer_inplace(buffer, size, kFlags);
  benchmark::DoNotOptimize(result.status);
}

// One document for every message: loading replaces what it held and keeps
// its own first page of memory.
template <unsigned kFlags>
CPCI_BENCH_OUT_OF_LINE void pugiReusedParse(char* buffer, size_t size) {
  static pugi::xml_document doc;
  pugi::xml_parse_result result = doc.load_buffer_inplace(buffer, size, kFlags);
  benchmark::DoNotOptimize(result.status);
}

// ---- The runs ----

constexpr int kMessages = 7;

const std::string& message(int which) {
  static const std::string texts[kMessages] = {dataRequest(),
                                               dataResponse(1),
                                               dataResponse(100),
                                               dataResponse(10000),
                                               dataResponse(1, true),
                                               dataResponse(100, true),
                                               dataResponse(10000, true)};
  return texts[which];
}

std::string label(int which) {
  if (which == 0) return "dataRequest";
  static const int kRows[] = {1, 100, 10000};
  return "dataResponse " + std::to_string(kRows[(which - 1) % 3]) + " rows" +
         (which > 3 ? ", a reference in every value" : "");
}

// Checks once that the three readers find the same facts in the message.
void checkAgreement(int which) {
  static bool checked[kMessages];
  if (checked[which]) return;
  checked[which] = true;
  const std::string& text = message(which);
  std::vector<char> a(text.begin(), text.end()), b = a, c = a;
  a.push_back('\0');
  b.push_back('\0');
  c.push_back('\0');
  Facts ours = oursOnce(a.data(), text.size());
  Facts expat = expatOnce(b.data(), text.size());
  Facts pugi = pugiOnce(c.data(), text.size());
  if (!(ours == expat) || !(ours == pugi)) {
    fprintf(stderr, "readers disagree on message %d\n", which);
    abort();
  }
}

template <void (*kParse)(char*, size_t)>
void BM_Parse(benchmark::State& state) {
  int which = static_cast<int>(state.range(0));
  checkAgreement(which);
  const std::string& text = message(which);
  std::vector<char> buffer(text.size() + 1);
  for (auto _ : state) {
    memcpy(buffer.data(), text.c_str(), text.size() + 1);
    kParse(buffer.data(), text.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.SetLabel(label(which));
}

void messages(benchmark::internal::Benchmark* b) {
  for (int i = 0; i < kMessages; ++i) b->Arg(i);
}

BENCHMARK(BM_Parse<oursParse>)->Name("ours")->Apply(messages);
BENCHMARK(BM_Parse<oursReusedParse>)->Name("ours_reused")->Apply(messages);
BENCHMARK(BM_Parse<expatParse>)->Name("expat")->Apply(messages);
BENCHMARK(BM_Parse<expatReusedParse>)->Name("expat_reused")->Apply(messages);
BENCHMARK(BM_Parse<pugiParse<pugi::parse_default>>)
    ->Name("pugixml_default")
    ->Apply(messages);
BENCHMARK(BM_Parse<pugiParse<kPugiMinimal>>)
    ->Name("pugixml_minimal_escapes")
    ->Apply(messages);
BENCHMARK(BM_Parse<pugiReusedParse<pugi::parse_default>>)
    ->Name("pugixml_default_reused")
    ->Apply(messages);
BENCHMARK(BM_Parse<pugiReusedParse<kPugiMinimal>>)
    ->Name("pugixml_minimal_escapes_reused")
    ->Apply(messages);

}  // namespace

BENCHMARK_MAIN();
