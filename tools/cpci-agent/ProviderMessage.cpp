/*
 * Turns the raw text of one provider message into a ProviderMessage. decode parses the XML,
 * chooses a reader by the name of the root element, and that reader copies attributes and children
 * into the fields of its type. Once the text has parsed, nothing makes decoding fail: a missing
 * attribute, a repeated element or a misplaced one adds a line to notes and reading goes on. The
 * readers share the message being filled, so the order of notes follows the order in which they
 * look at things.
 */
#include "ProviderMessage.h"

#include "XmlReader.h"

namespace {

// An absent attribute gives nullopt and one that is present but empty gives an empty string, so
// callers can tell the two apart.
std::optional<std::string> attr(const XmlElement& e, const char* name) {
  const std::string* v = e.attribute(name);
  if (!v) return std::nullopt;
  return *v;
}

// Notes a required attribute that is missing.
std::optional<std::string> required(const XmlElement& e, const char* name,
                                    ProviderMessage* m) {
  auto v = attr(e, name);
  if (!v) m->notes.push_back("<" + e.name + "> has no " + name + " attribute");
  return v;
}

// The child is named in the note and then skipped with all it contains.
void unexpected(const XmlElement& child, const XmlElement& parent,
                ProviderMessage* m) {
  m->notes.push_back("unexpected <" + child.name + "> in <" + parent.name +
                     ">");
}

// One row: the <a v=""/> values of an <in>, inside <al> or directly.
void readRow(const XmlElement& in, ProviderMessage* m) {
  std::vector<std::string> row;
  auto value = [&](const XmlElement& a) {
    // A missing v still adds an empty value, so the values after it keep their column.
    auto v = required(a, "v", m);
    row.push_back(v ? *v : std::string());
  };
  for (const XmlElement& c : in.children) {
    if (c.name == "al") {
      for (const XmlElement& a : c.children) {
        if (a.name == "a")
          value(a);
        else
          unexpected(a, c, m);
      }
    } else if (c.name == "a") {
      value(c);
    } else {
      unexpected(c, in, m);
    }
  }
  // An <in> without values adds an empty row, which keeps the number of rows equal to the number
  // of <in> elements read.
  m->rows.push_back(std::move(row));
}

// The body of a response or an event: rows and an error code.
void readBody(const XmlElement& container, ProviderMessage* m) {
  for (const XmlElement& c : container.children) {
    if (c.name == "in") {
      readRow(c, m);
    } else if (c.name == "error") {
      if (m->rc) m->notes.push_back("more than one <error>");
      // The last <error> wins, and if it has no rc attribute it clears a code read before it.
      m->rc = required(c, "rc", m);
    } else {
      unexpected(c, container, m);
    }
  }
}

// Response and event: <attrGroup name="..."> holding the body.
void readGroupAndBody(const XmlElement& root, ProviderMessage* m) {
  m->subnode = attr(root, "subnode");
  bool seen = false;
  for (const XmlElement& c : root.children) {
    if (c.name != "attrGroup") {
      unexpected(c, root, m);
      continue;
    }
    if (seen) m->notes.push_back("more than one <attrGroup>");
    seen = true;
    // A second group replaces the name, while its rows are appended to those of the first.
    m->group = required(c, "name", m);
    readBody(c, m);
  }
  if (!seen) m->notes.push_back("no <attrGroup> in <" + root.name + ">");
  if (m->rc && !m->rows.empty())
    m->notes.push_back("both rows and an error code");
}

void readRegister(const XmlElement& root, ProviderMessage* m) {
  m->version = required(root, "ver", m);
  auto threaded = attr(root, "threaded");
  // Any value but "1" counts as not threaded, and the test below notes it.
  m->threaded = threaded && *threaded == "1";
  if (threaded && *threaded != "1")
    m->notes.push_back("threaded=\"" + *threaded + "\" is not \"1\"");
  for (const XmlElement& list : root.children) {
    if (list.name != "attrGroupList") {
      unexpected(list, root, m);
      continue;
    }
    for (const XmlElement& g : list.children) {
      if (g.name != "attrGroup") {
        unexpected(g, list, m);
        continue;
      }
      auto name = required(g, "name", m);
      // A group without a name is kept under an empty one, so groups has an entry for each
      // <attrGroup> read from a list.
      m->groups.push_back(
          RegisteredGroup{name ? *name : std::string(), attr(g, "ver")});
    }
  }
}

void readRequest(const XmlElement& root, ProviderMessage* m) {
  m->id = required(root, "id", m);
  m->subnode = attr(root, "subnode");
  for (const XmlElement& c : root.children) {
    if (c.name == "attrGroup") {
      // This tests the name, not the element: after a nameless first group, a second one is taken
      // without this note.
      if (m->group) m->notes.push_back("more than one <attrGroup>");
      m->group = required(c, "name", m);
    } else if (c.name == "requestInfo") {
      // Absent parts of a filter stay nullopt and are not noted.
      m->filters.push_back(FilterItem{attr(c, "name"), attr(c, "value"),
                                      attr(c, "op"), attr(c, "logicalOp")});
    } else {
      unexpected(c, root, m);
    }
  }
  if (!m->group) m->notes.push_back("no attribute group named");
}

void readTaskResult(const XmlElement& root, ProviderMessage* m) {
  m->id = required(root, "id", m);
  m->rc = required(root, "rc", m);
  for (const XmlElement& c : root.children) {
    if (c.name == "output")
      m->outputs.push_back(TaskOutput{attr(c, "value"), attr(c, "inst")});
    else
      unexpected(c, root, m);
  }
}

}  // namespace

ProviderMessage ProviderMessage::decode(const std::string& raw) {
  ProviderMessage m;
  m.raw = raw;
  XmlElement root;
  // On failure the parser's reason is already in m.error, and element stays empty.
  if (!XmlReader::parse(raw, &root, &m.error)) {
    m.type = MessageType::kMalformed;
    return m;
  }
  m.element = root.name;
  if (root.name == "cpciRegister") {
    m.type = MessageType::kRegister;
    readRegister(root, &m);
  } else if (root.name == "dataResponse") {
    m.type = MessageType::kResponse;
    m.id = required(root, "id", &m);
    readGroupAndBody(root, &m);
  } else if (root.name == "pureEvent") {
    m.type = MessageType::kEvent;
    readGroupAndBody(root, &m);
    // An event that carries an error code is not expected to have a row, so the count is checked
    // only without one.
    if (!m.rc && m.rows.size() != 1)
      m.notes.push_back("an event should carry one row");
  } else if (root.name == "dataRequest") {
    m.type = MessageType::kRequest;
    readRequest(root, &m);
  } else if (root.name == "taskResponse") {
    m.type = MessageType::kTaskResult;
    readTaskResult(root, &m);
  } else {
    // The message keeps its element name and raw text, but its content is not read.
    m.type = MessageType::kUnknown;
  }
  return m;
}

const char* ProviderMessage::typeName(MessageType type) {
  switch (type) {
    case MessageType::kRegister:
      return "register";
    case MessageType::kResponse:
      return "response";
    case MessageType::kRequest:
      return "request";
    case MessageType::kEvent:
      return "event";
    case MessageType::kTaskResult:
      return "taskresult";
    case MessageType::kUnknown:
      return "unknown";
    case MessageType::kMalformed:
      return "malformed";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}
