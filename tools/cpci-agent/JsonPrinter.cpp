/*
 * Turns each event of a run into a JsonObject and writes it through emit() as one line. The
 * file-local helpers map enums to fixed words and lists to JSON arrays; those arrays go in through
 * json(), as they are JSON already, while wire text goes in through text(), optional() or
 * numeric() and is quoted there as needed. Nothing is carried from one event to the next, so the
 * order of the lines is the order of the calls.
 */
#include "JsonPrinter.h"

#include <sys/wait.h>

#include "JsonObject.h"

namespace {

// There is no default case, so a compiler can warn when an enumerator is added without a word for
// it; a value that matches no case still gives "none".
const char* matchName(Match match) {
  switch (match) {
    case Match::kAnswer:
      return "answer";
    case Match::kLate:
      return "late";
    case Match::kDuplicate:
      return "duplicate";
    case Match::kUnknownId:
      return "unknown";
    case Match::kNone:
      break;
  }
  return "none";
}

const char* commandName(CommandKind kind) {
  switch (kind) {
    case CommandKind::kStarted:
      return "started";
    case CommandKind::kStopped:
      return "stopped";
    case CommandKind::kRequest:
      return "request";
    case CommandKind::kTask:
      return "task";
    case CommandKind::kConnection:
      return "connection";
    case CommandKind::kRespond:
      return "respond";
    case CommandKind::kShutdown:
      return "shutdown";
    case CommandKind::kRaw:
      return "raw";
    case CommandKind::kBench:
      return "bench";
    // A kind without a case above shows as "other", so a new kind that should be told apart in the
    // output needs its own case.
    default:
      return "other";
  }
}

// Joins rows that array() has already made into JSON, giving an array of arrays: two rows of a, b
// and c become [["a","b"],["c"]]. No rows give [], not null.
std::string rows(const std::vector<std::vector<std::string>>& rows) {
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); i++) {
    if (i) out += ',';
    out += JsonObject::array(rows[i]);
  }
  return out + "]";
}

// Each item carries all four keys, null where the provider left one out, so a reader can tell an
// absent value from an empty one.
std::string filters(const std::vector<FilterItem>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += ',';
    out += JsonObject()
               .optional("name", items[i].name)
               .optional("value", items[i].value)
               .optional("op", items[i].op)
               .optional("logicalOp", items[i].logOp)
               .str();
  }
  return out + "]";
}

std::string groups(const std::vector<RegisteredGroup>& groups) {
  std::string out = "[";
  for (size_t i = 0; i < groups.size(); i++) {
    if (i) out += ',';
    out += JsonObject()
               .text("name", groups[i].name)
               .optional("version", groups[i].version)
               .str();
  }
  return out + "]";
}

std::string outputs(const std::vector<TaskOutput>& outputs) {
  std::string out = "[";
  for (size_t i = 0; i < outputs.size(); i++) {
    if (i) out += ',';
    out += JsonObject()
               .optional("value", outputs[i].value)
               .optional("inst", outputs[i].inst)
               .str();
  }
  return out + "]";
}

}  // namespace

void JsonPrinter::emit(const std::string& line) {
  out_ << line << '\n';
  // Flushed line by line so that a script reading through a pipe sees each event as it happens,
  // not when a buffer fills.
  out_.flush();
}

void JsonPrinter::listening(int port) {
  emit(JsonObject()
           .text("type", "listening")
           .text("host", "127.0.0.1")
           .number("port", port)
           .str());
}

// The arguments stay separate array elements, so one that contains blanks is not mistaken for two.
void JsonPrinter::providerStarted(pid_t pid,
                                  const std::vector<std::string>& argv) {
  emit(JsonObject()
           .text("type", "started")
           .number("pid", pid)
           .json("argv", JsonObject::array(argv))
           .str());
}

void JsonPrinter::connected() {
  emit(JsonObject().text("type", "connected").str());
}

void JsonPrinter::sent(const Command& command, const std::string& xml,
                       bool implicit) {
  // The only output that depends on the verbose flag.
  if (!verbose_) return;
  std::string text = xml;
  // Takes off a single trailing newline, the one that ends the message on the wire. Newlines
  // further in are kept and come out escaped, so the object still fills one line.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  emit(JsonObject()
           .text("type", "sent")
           .text("command", commandName(command.kind))
           .text("where", implicit ? "end of scenario" : command.where)
           .text("xml", text)
           .str());
}

// Writes the members that belong to the message's type, then those common to all types. The match
// is shown only for responses and task results; for other types it is ignored.
void JsonPrinter::received(const ProviderMessage& m, Match match) {
  JsonObject o;
  o.text("type", ProviderMessage::typeName(m.type));
  switch (m.type) {
    case MessageType::kRegister:
      o.optional("version", m.version)
          .boolean("threaded", m.threaded)
          .json("groups", groups(m.groups));
      break;
    case MessageType::kResponse:
      o.optional("id", m.id)
          .optional("group", m.group)
          .optional("subnode", m.subnode)
          .numeric("rc", m.rc)
          .json("rows", rows(m.rows))
          .text("match", matchName(match));
      break;
    case MessageType::kEvent:
      o.optional("group", m.group)
          .optional("subnode", m.subnode)
          .numeric("rc", m.rc)
          .json("rows", rows(m.rows));
      break;
    case MessageType::kRequest:
      o.optional("id", m.id)
          .optional("group", m.group)
          .optional("subnode", m.subnode)
          .json("filters", filters(m.filters));
      break;
    case MessageType::kTaskResult:
      o.optional("id", m.id)
          .numeric("rc", m.rc)
          .json("outputs", outputs(m.outputs))
          .text("match", matchName(match));
      break;
    case MessageType::kUnknown:
      o.text("element", m.element);
      break;
    case MessageType::kMalformed:
      o.text("error", m.error);
      break;
  }
  // Unlike absent attributes, which are written as null, an empty list of notes leaves the key out
  // altogether.
  if (!m.notes.empty()) o.json("notes", JsonObject::array(m.notes));
  o.text("raw", m.raw);
  emit(o.str());
}

void JsonPrinter::note(const std::string& text) {
  emit(JsonObject().text("type", "note").text("text", text).str());
}

void JsonPrinter::failure(const std::string& reason) {
  emit(JsonObject().text("type", "failure").text("reason", reason).str());
}

void JsonPrinter::closed(size_t partialBytes) {
  emit(JsonObject()
           .text("type", "closed")
           .number("partialBytes", static_cast<long long>(partialBytes))
           .str());
}

// The status is the raw word from waitpid(), which the macros take apart. Both keys are written in
// each case, with null for the one that does not apply: an exit with code 3 gives status 3 and
// signal null, a death by SIGKILL gives status null and signal 9.
void JsonPrinter::exited(pid_t pid, int status, bool killedByAgent) {
  JsonObject o;
  o.text("type", "exit").number("pid", pid);
  if (WIFEXITED(status))
    o.number("status", WEXITSTATUS(status)).null("signal");
  else if (WIFSIGNALED(status))
    o.null("status").number("signal", WTERMSIG(status));
  else
    o.null("status").null("signal");
  emit(o.boolean("killedByAgent", killedByAgent).str());
}

void JsonPrinter::summary(const Summary& sum) {
  emit(JsonObject()
           .text("type", "summary")
           .boolean("ok", sum.failures.empty())
           .number("requests", sum.requests)
           .number("answered", sum.answered)
           .number("unanswered", sum.unanswered)
           .json("failures", JsonObject::array(sum.failures))
           .str());
}

void JsonPrinter::benchResult(const BenchResult& r) {
  JsonObject o;
  o.text("type", "bench")
      .text("group", r.group)
      .number("requests", r.requests)
      .number("inflight", r.inflight)
      .real("seconds", r.seconds)
      .real("rate", r.rate);
  // The four latencies share one rule: without a measurement they are null, since a 0 would read
  // as a very fast answer. With one, they are given in milliseconds to three decimals, so 1.23456
  // is written as 1.235.
  for (auto [key, value] : {std::pair<const char*, double>{"p50_ms", r.p50Ms},
                            {"p90_ms", r.p90Ms},
                            {"p99_ms", r.p99Ms},
                            {"max_ms", r.maxMs}}) {
    if (r.hasLatency)
      o.real(key, value);
    else
      o.null(key);
  }
  emit(o.number("errors", r.errors).str());
}

// Reports a check that held; one without a group still has the key, as null.
void JsonPrinter::checkPassed(const std::string& where, const std::string& id,
                              const std::optional<std::string>& group,
                              const std::string& what) {
  emit(JsonObject()
           .text("type", "check")
           .text("where", where)
           .text("id", id)
           .optional("group", group)
           .text("passed", what)
           .str());
}
