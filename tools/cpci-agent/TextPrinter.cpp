/*
 * Renders each event of a run as text and writes it through emit(), which first wipes the bench
 * progress line so that a report doesn't land on its remains. benchProgress() is the exception: it
 * writes to the stream itself and leaves the width it used in progressWidth_, the one member that
 * changes between calls. Free helpers build the heads, tables and detail lines of provider
 * messages and pass most provider text through TextTable::visible(), so that control bytes can't
 * break the layout. describe() and quoteWord() write a Command in scenario syntax instead.
 */
#include "TextPrinter.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>

#include "TextTable.h"

namespace {

// Uses that begin a chain of + with another literal wrap this in std::string, since two C strings
// can't be joined with +.
const char kIndent[] = "     ";

// Marks a field the message lacked. One that is present but empty comes back as the empty string,
// so the two stay distinguishable.
std::string orUnknown(const std::optional<std::string>& v) {
  return v ? *v : std::string("?");
}

// Brings its own leading blank and adds nothing for an absent value, so callers can chain options
// without tests: rsid 7 gives " rsid=7".
void option(std::string* out, const char* key,
            const std::optional<std::string>& v) {
  if (v) *out += std::string(" ") + key + "=" + TextPrinter::quoteWord(*v);
}

// Name and value are quoted separately, which keeps the = between them outside the quotes: name
// HOST with value "a b" gives HOST="a b". An item without a value becomes the single word
// filter:HOST. op and logop come right after the item they belong to.
void filters(std::string* out, const std::vector<FilterItem>& items) {
  for (const FilterItem& f : items) {
    std::string name = f.name ? *f.name : std::string();
    if (f.value)
      *out += " " + TextPrinter::quoteWord(name) + "=" +
              TextPrinter::quoteWord(*f.value);
    else
      *out += " " + TextPrinter::quoteWord("filter:" + name);
    option(out, "op", f.op);
    option(out, "logop", f.logOp);
  }
}

// "(Epoch, subnode n1)"
std::string groupPart(const ProviderMessage& m) {
  std::string s = "(" + orUnknown(m.group);
  if (m.subnode) s += ", subnode " + TextTable::visible(*m.subnode);
  return s + ")";
}

std::string rowCount(size_t n) {
  return std::to_string(n) + (n == 1 ? " row" : " rows");
}

// Says how an answer pairs with a request. With "response" and id 5, kLate gives "response to
// request 5, late,", and any match without a case of its own falls to the plain form.
std::string answerHead(const char* what, const ProviderMessage& m,
                       Match match) {
  std::string id = TextTable::visible(orUnknown(m.id));
  switch (match) {
    case Match::kLate:
      return std::string(what) + " to request " + id + ", late,";
    case Match::kDuplicate:
      return std::string(what) + " to request " + id + ", answered twice,";
    case Match::kUnknownId:
      return std::string(what) + " to unknown request " + id;
    default:
      return std::string(what) + " to request " + id;
  }
}

std::string registration(const ProviderMessage& m) {
  std::string s = "<- registration: protocol " + orUnknown(m.version) + ", " +
                  (m.threaded ? "multi-threaded" : "single-threaded") + ", " +
                  std::to_string(m.groups.size()) +
                  (m.groups.size() == 1 ? " group\n" : " groups\n");
  // Width is measured on the escaped names, because escaping lengthens them: a tab takes two
  // characters once shown as \t.
  size_t width = 0;
  for (const auto& g : m.groups)
    width = std::max(width, TextTable::visible(g.name).size());
  for (const auto& g : m.groups) {
    std::string name = TextTable::visible(g.name);
    name.resize(width, ' ');
    s += kIndent + name + "  version " + orUnknown(g.version) + "\n";
  }
  return s;
}

std::string providerRequest(const ProviderMessage& m) {
  std::string s = "<- provider data request " +
                  TextTable::visible(orUnknown(m.id)) + " " + groupPart(m) +
                  "\n";
  // An item that lacks its name or value still gets its line, with ? in the gap, while op and
  // logicalOp are left out when absent.
  for (const FilterItem& f : m.filters) {
    s += std::string(kIndent) + "filter " +
         TextTable::visible(orUnknown(f.name)) + " = " +
         TextTable::visible(orUnknown(f.value));
    if (f.op) s += "  op " + TextTable::visible(*f.op);
    if (f.logOp) s += "  logicalOp " + TextTable::visible(*f.logOp);
    s += "\n";
  }
  return s;
}

std::string taskResult(const ProviderMessage& m, Match match) {
  std::string s = "<- " + answerHead("task result", m, match) + ": rc " +
                  TextTable::visible(orUnknown(m.rc)) + "\n";
  // Outputs are numbered from 1 in the order they came. A missing value prints as nothing here,
  // not as ?.
  for (size_t i = 0; i < m.outputs.size(); i++) {
    const TaskOutput& o = m.outputs[i];
    s += std::string(kIndent) + "output " + std::to_string(i + 1) + ": " +
         TextTable::visible(o.value ? *o.value : "");
    if (o.inst) s += "  inst " + TextTable::visible(*o.inst);
    s += "\n";
  }
  return s;
}

// The presence of an rc makes the message an error, whatever the rc says, even 0. Rows that came
// along with an error are still printed, but only the other branch counts them.
std::string rowsOrError(const std::string& head, const ProviderMessage& m) {
  if (m.rc) {
    std::string s = head + ": error rc " + TextTable::visible(*m.rc) + "\n";
    if (!m.rows.empty()) s += TextTable::render(m.rows, kIndent);
    return s;
  }
  std::string s = head + ": " + rowCount(m.rows.size()) + "\n";
  if (!m.rows.empty()) s += TextTable::render(m.rows, kIndent);
  return s;
}

// Puts the number first so that it shows even when strsignal() has no name to give; signal 9 reads
// "9 (Killed)" on Linux with English messages.
std::string signalName(int sig) {
  const char* name = strsignal(sig);
  return std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
}

}  // namespace

// Decides first whether the word can stand bare, and escapes only if it can't. An empty word needs
// quotes or it would vanish from the line; a # forces them only in first place, so a#b stays bare
// and #a does not.
std::string TextPrinter::quoteWord(const std::string& word) {
  bool plain = !word.empty() && word[0] != '#';
  // The cast matters where char is signed: bytes of UTF-8 characters would be negative there,
  // count as below 0x20 and force quotes on every accented word.
  for (char c : word)
    if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\' ||
        static_cast<unsigned char>(c) < 0x20)
      plain = false;
  if (plain) return word;
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\')
      out += std::string("\\") + c;
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out + "\"";
}

// Builds one line without a line feed, the words that stand by position first and the key=value
// options after them. Absent options leave no trace, and a kind without a case gives an empty
// string.
std::string TextPrinter::describe(const Command& c) {
  std::string s;
  switch (c.kind) {
    case CommandKind::kStarted:
    case CommandKind::kStopped:
      s = std::string(c.kind == CommandKind::kStarted ? "started "
                                                      : "stopped ") +
          quoteWord(c.group);
      option(&s, "rsid", c.rsid);
      option(&s, "subnode", c.subnode);
      option(&s, "shuttingDown", c.shuttingDown);
      filters(&s, c.filters);
      return s;
    case CommandKind::kRequest:
      s = "request " + quoteWord(c.group);
      option(&s, "id", c.id);
      option(&s, "rsid", c.rsid);
      option(&s, "subnode", c.subnode);
      filters(&s, c.filters);
      return s;
    case CommandKind::kTask:
      s = "task " + quoteWord(c.command);
      option(&s, "id", c.id);
      option(&s, "user", c.user);
      option(&s, "subnode", c.subnode);
      return s;
    case CommandKind::kConnection:
      return "connection " + quoteWord(c.id ? *c.id : "");
    case CommandKind::kRespond:
      s = "respond";
      option(&s, "id", c.id);
      option(&s, "group", c.group);
      option(&s, "subnode", c.subnode);
      option(&s, "error", c.rc);
      for (size_t r = 0; r < c.rows.size(); r++) {
        // The separator goes between rows only, so the rows (a, b) and (c) come out as "respond a
        // b | c".
        if (r) s += " |";
        for (const std::string& v : c.rows[r]) {
          // A bare | or a word with = would be read back as something else.
          std::string q = quoteWord(v);
          // q == v means quoteWord() found nothing to escape, so wrapping the value in quotes is
          // enough: a=b becomes "a=b". A value already quoted must not be wrapped a second time.
          if (q == v && (v == "|" || v.find('=') != std::string::npos))
            q = "\"" + v + "\"";
          s += " " + q;
        }
      }
      return s;
    case CommandKind::kShutdown:
      return "shutdown";
    case CommandKind::kClose:
      return "close";
    case CommandKind::kRaw:
      return "raw " + quoteWord(c.text);
    case CommandKind::kBench:
      s = "bench " + quoteWord(c.group) + " " + std::to_string(c.count) +
          " inflight=" + std::to_string(c.inflight);
      filters(&s, c.filters);
      return s;
    default:
      return "";
  }
}

// Adds no line feed, so the text must bring its own. The flush lets a reader on a pipe see each
// report as it happens.
void TextPrinter::emit(const std::string& text) {
  clearProgress();
  out_ << text;
  out_.flush();
}

// Blanks out the old line and returns to its start with a second carriage return. Output that is
// not a terminal gets neither, since benchProgress() returns before it sets a width there.
void TextPrinter::clearProgress() {
  if (progressWidth_ == 0) return;
  out_ << '\r' << std::string(progressWidth_, ' ') << '\r';
  progressWidth_ = 0;
}

void TextPrinter::listening(int port) {
  emit("agent: listening on 127.0.0.1:" + std::to_string(port) + "\n");
}

void TextPrinter::providerStarted(pid_t pid,
                                  const std::vector<std::string>& argv) {
  std::string s = "agent: started provider (pid " + std::to_string(pid) + "):";
  // Quoting shows where one argument ends and the next begins, even when an argument holds blanks
  // or is empty.
  for (const std::string& a : argv) s += " " + quoteWord(a);
  emit(s + "\n");
}

void TextPrinter::connected() { emit("agent: provider connected\n"); }

void TextPrinter::sent(const Command& command, const std::string& xml,
                       bool implicit) {
  std::string s = "-> " + describe(command);
  if (implicit) s += "  (end of scenario)";
  s += "\n";
  if (verbose_) {
    std::string text = xml;
    // Drops a single closing line feed, which visible() would otherwise show as \n at the end. The
    // test for empty comes first because back() on an empty string is undefined.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    s += std::string(kIndent) + "xml: " + TextTable::visible(text) + "\n";
  }
  emit(s);
}

// Only responses and task results use `match`; the other types are not printed as answers. Notes
// and XML are added after the switch, so they follow the message's own details whatever its type.
void TextPrinter::received(const ProviderMessage& m, Match match) {
  std::string s;
  switch (m.type) {
    case MessageType::kRegister:
      s = registration(m);
      break;
    case MessageType::kResponse:
      s = rowsOrError(
          "<- " + answerHead("response", m, match) + " " + groupPart(m), m);
      break;
    case MessageType::kEvent:
      s = rowsOrError("<- event " + groupPart(m), m);
      break;
    case MessageType::kRequest:
      s = providerRequest(m);
      break;
    case MessageType::kTaskResult:
      s = taskResult(m, match);
      break;
    case MessageType::kUnknown:
      s = "<- unknown message <" + TextTable::visible(m.element) +
          ">: " + TextTable::visible(m.raw) + "\n";
      break;
    case MessageType::kMalformed:
      s = "<- malformed message (" + m.error +
          "): " + TextTable::visible(m.raw) + "\n";
      break;
  }
  for (const std::string& note : m.notes)
    s += std::string(kIndent) + "note: " + TextTable::visible(note) + "\n";
  // Unknown and malformed messages already show their raw text above, so verbose output would only
  // repeat it.
  if (verbose_ && m.type != MessageType::kUnknown &&
      m.type != MessageType::kMalformed)
    s += std::string(kIndent) + "xml: " + TextTable::visible(m.raw) + "\n";
  emit(s);
}

void TextPrinter::note(const std::string& text) {
  emit("agent: note: " + text + "\n");
}

void TextPrinter::failure(const std::string& reason) {
  emit("agent: FAILED: " + reason + "\n");
}

void TextPrinter::closed(size_t partialBytes) {
  std::string s = "agent: provider closed the connection";
  // Zero unfinished bytes adds nothing to the report.
  if (partialBytes)
    s += " in the middle of a message (" + std::to_string(partialBytes) +
         " bytes unfinished)";
  emit(s + "\n");
}

// `status` is the raw wait status, not an exit code, and must go through the wait macros: on Linux
// an exit with 3 arrives as 768. WEXITSTATUS and WTERMSIG mean something only after their matching
// test. killedByAgent matters only for death by signal, so a provider that exited by itself is not
// blamed on the agent.
void TextPrinter::exited(pid_t pid, int status, bool killedByAgent) {
  std::string s = "agent: provider (pid " + std::to_string(pid) + ") ";
  if (WIFEXITED(status))
    s += "exited with status " + std::to_string(WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    s += "was killed by signal " + signalName(WTERMSIG(status)) +
         (killedByAgent ? ", sent by the agent" : "");
  else
    s += "ended with wait status " + std::to_string(status);
  emit(s + "\n");
}

// The verdict rests on the list of failures alone. The counters are printed but don't affect it,
// so an unanswered request fails the run only if a failure was recorded for it.
void TextPrinter::summary(const Summary& sum) {
  std::string s = "agent: " + std::to_string(sum.requests) + " requests, " +
                  std::to_string(sum.answered) + " answered, " +
                  std::to_string(sum.unanswered) + " unanswered\n";
  if (sum.failures.empty()) {
    s += "agent: result: OK\n";
  } else {
    s += "agent: result: FAILED (" + std::to_string(sum.failures.size()) +
         (sum.failures.size() == 1 ? " failure)\n" : " failures)\n");
    for (const std::string& f : sum.failures) s += "agent:   - " + f + "\n";
  }
  emit(s);
}

void TextPrinter::benchProgress(const std::string& group, long long answered,
                                long long count, double seconds) {
  if (!terminal_) return;
  char rate[32];
  // An update with no time elapsed shows a rate of 0.0 instead of dividing by zero.
  std::snprintf(rate, sizeof rate, "%.1f",
                seconds > 0 ? static_cast<double>(answered) / seconds : 0.0);
  std::string line = "agent: bench " + TextTable::visible(group) + ": " +
                     std::to_string(answered) + "/" + std::to_string(count) +
                     " answered, " + rate + " requests/s";
  // Blanks cover what is left of a longer line before.
  std::string shown = line;
  if (shown.size() < progressWidth_)
    shown.append(progressWidth_ - shown.size(), ' ');
  // Without a line feed the cursor stays on this line, so the next update can overwrite it; the
  // flush is needed because no line end pushes the text out.
  out_ << '\r' << shown;
  out_.flush();
  // Remembers the width without the padding, since blanks need no covering later. After a line of
  // 60, one of 52 is padded by 8 and leaves 52 here.
  progressWidth_ = line.size();
}

void TextPrinter::benchResult(const BenchResult& r) {
  // Holds only formatted numbers, and snprintf cuts at its size. The group name, whose length is
  // open, is joined through std::string instead.
  char text[256];
  std::string s = "agent: bench " + TextTable::visible(r.group) + ": " +
                  std::to_string(r.requests) + " requests, inflight " +
                  std::to_string(r.inflight);
  std::snprintf(text, sizeof text, ", %.3f s, %.1f requests/s\n", r.seconds,
                r.rate);
  s += text;
  // Without latency figures the percentile line is left out altogether, not printed as zeros.
  if (r.hasLatency) {
    std::snprintf(text, sizeof text,
                  "agent:   latency ms: p50 %.3f  p90 %.3f  p99 %.3f  max "
                  "%.3f\n",
                  r.p50Ms, r.p90Ms, r.p99Ms, r.maxMs);
    s += text;
  }
  s += "agent:   " + std::to_string(r.errors) + " error answers";
  if (r.unanswered > 0)
    s += ", " + std::to_string(r.unanswered) + " unanswered";
  emit(s + "\n");
}

// `where` and `what` are printed as given; id and group are escaped, and a missing group shows as
// ?.
void TextPrinter::checkPassed(const std::string& where, const std::string& id,
                              const std::optional<std::string>& group,
                              const std::string& what) {
  emit("agent: check passed: " + where + ": request " + TextTable::visible(id) +
       " (" + TextTable::visible(orUnknown(group)) + "): " + what + "\n");
}
