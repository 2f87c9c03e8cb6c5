/*
 * Turns a Command into the XML text that goes over the connection. build picks a composer by the
 * command's kind; the composers append to one string from left to right, and attribute writes the
 * name and value pairs, passing values through escape. Element names are literals, so only values
 * need escaping; raw text is the exception and goes out as it stands.
 */
#include "MessageWriter.h"

namespace {

// Appends ` name="value"` when the value is present.
void attribute(std::string* out, const char* name,
               const std::optional<std::string>& value) {
  // An absent optional leaves the attribute out, while a present empty string is written as an
  // empty value. Plain string fields such as the group convert to a present optional, so they are
  // written even when empty.
  if (!value) return;
  *out += ' ';
  *out += name;
  *out += "=\"";
  *out += MessageWriter::escape(*value);
  *out += '"';
}

void filterItems(std::string* out, const Command& c) {
  for (const FilterItem& f : c.filters) {
    *out += "<requestInfo";
    attribute(out, "name", f.name);
    attribute(out, "value", f.value);
    attribute(out, "op", f.op);
    attribute(out, "logOp", f.logOp);
    *out += "/>";
  }
}

// startRequestInfo and stopRequestInfo: the filter items go inside.
std::string notification(const char* element, const Command& c) {
  std::string out = std::string("<") + element;
  attribute(&out, "requestStartedID", c.rsid);
  attribute(&out, "ag", c.group);
  if (c.kind == CommandKind::kStopped)
    attribute(&out, "shuttingDown", c.shuttingDown);
  attribute(&out, "subnode", c.subnode);
  if (c.filters.empty()) return out + "/>\n";
  out += '>';
  filterItems(&out, c);
  return out + "</" + element + ">\n";
}

std::string dataRequest(const Command& c) {
  std::string out = "<dataRequest";
  attribute(&out, "id", c.id);
  attribute(&out, "requestStartedID", c.rsid);
  attribute(&out, "subnode", c.subnode);
  out += "><attrGroup";
  attribute(&out, "name", c.group);
  out += "/>";
  filterItems(&out, c);
  return out + "</dataRequest>\n";
}

std::string taskRequest(const Command& c) {
  std::string out = "<taskRequest";
  attribute(&out, "id", c.id);
  attribute(&out, "subnode", c.subnode);
  out += "><task";
  attribute(&out, "command", c.command);
  attribute(&out, "user", c.user);
  return out + "/></taskRequest>\n";
}

std::string dataResponse(const Command& c) {
  std::string out = "<dataResponse";
  attribute(&out, "id", c.id);
  attribute(&out, "subnode", c.subnode);
  out += "><attrGroup";
  attribute(&out, "name", c.group);
  out += "/>";
  // The error element appears only when the command carries an rc; the rows follow either way.
  if (c.rc) {
    out += "<error";
    attribute(&out, "rc", c.rc);
    out += "/>";
  }
  for (const auto& row : c.rows) {
    out += "<in>";
    for (const std::string& v : row) {
      out += "<a";
      // An empty cell still gets its element, so the cells after it keep their positions in the
      // row.
      attribute(&out, "v", v);
      out += "/>";
    }
    out += "</in>";
  }
  return out + "</dataResponse>\n";
}

}  // namespace

std::string MessageWriter::escape(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  // A single pass whose output is not read again, so the & of an entity just written is not
  // escaped twice. Input that already holds an entity counts as plain text: &lt; comes out as
  // &amp;lt;.
  for (char ch : value) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

std::string MessageWriter::build(const Command& c) {
  switch (c.kind) {
    case CommandKind::kStarted:
      return notification("startRequestInfo", c);
    case CommandKind::kStopped:
      return notification("stopRequestInfo", c);
    case CommandKind::kRequest:
      return dataRequest(c);
    case CommandKind::kTask:
      return taskRequest(c);
    case CommandKind::kConnection: {
      std::string out = "<connection";
      attribute(&out, "id", c.id);
      return out + "/>\n";
    }
    case CommandKind::kRespond:
      return dataResponse(c);
    case CommandKind::kShutdown:
      return "<shutdown/>\n";
    case CommandKind::kRaw:
      // Only the newline is added: the text is not escaped and may be malformed.
      return c.text + "\n";
    default:
      return "";
  }
}
