/*
 * Parses scenario text, line by line, into Command objects. parseLine splits a line into words,
 * finds the command's entry in the syntax table, lets classifyWord sort the other words by role
 * into Parts, and has finish build the command from them. The parser carries state from line to
 * line: the id counters, the last rsid started for each group, and the ids of requests and tasks
 * seen so far. Lines must therefore be parsed in scenario order. The first bad line ends the parse
 * with its place in the error, and commands of earlier lines stay in the output.
 */
#include "ScenarioParser.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include "LineTokenizer.h"

namespace {

// The longest duration a scenario may name, so that no wait is unbounded.
constexpr double kMaxSeconds = 86400;

// What a command accepts besides its positional words.
struct Syntax {
  const char* name;
  CommandKind kind;
  // Too few words are reported by parseLine after sorting, too many by classifyWord while sorting.
  int minPositional;
  int maxPositional;     // -1: any number
  const char* argument;  // what the positional words are, for messages
  // Keys of KEY=VALUE words; a flag is a bare, unquoted word. A name may be in both sets, as error
  // is for check.
  std::set<std::string> options;
  std::set<std::string> flags;
  bool filters;  // NAME=VALUE words are filter items
  bool rows;     // other words are row values, | separates rows
};

const std::vector<Syntax>& syntaxTable() {
  // Built once and kept for the whole run, so the pointers that findSyntax hands out stay valid.
  static const std::vector<Syntax> table = {
      {"started",
       CommandKind::kStarted,
       1,
       1,
       "a group name",
       {"rsid", "subnode"},
       {},
       true,
       false},
      {"stopped",
       CommandKind::kStopped,
       1,
       1,
       "a group name",
       {"rsid", "subnode", "shuttingDown"},
       {"shutting"},
       true,
       false},
      {"request",
       CommandKind::kRequest,
       1,
       1,
       "a group name",
       {"id", "rsid", "subnode", "timeout"},
       {"nowait", "noreply"},
       true,
       false},
      {"task",
       CommandKind::kTask,
       1,
       1,
       "a command",
       {"id", "user", "subnode", "timeout"},
       {"nowait", "noreply"},
       false,
       false},
      {"connection",
       CommandKind::kConnection,
       1,
       1,
       "an id",
       {},
       {},
       false,
       false},
      {"respond",
       CommandKind::kRespond,
       0,
       0,
       "",
       {"id", "group", "subnode", "error"},
       {},
       false,
       true},
      {"shutdown", CommandKind::kShutdown, 0, 0, "", {}, {}, false, false},
      {"close", CommandKind::kClose, 0, 0, "", {}, {}, false, false},
      {"raw",
       CommandKind::kRaw,
       1,
       1,
       "the text to send, as one word",
       {},
       {},
       false,
       false},
      {"sleep", CommandKind::kSleep, 1, 1, "a duration", {}, {}, false, false},
      {"wait", CommandKind::kWait, 0, -1, "ids", {}, {}, false, false},
      {"expect",
       CommandKind::kExpect,
       1,
       1,
       "what to expect",
       {"group", "timeout"},
       {},
       false,
       false},
      {"timeout",
       CommandKind::kTimeout,
       1,
       1,
       "a duration",
       {},
       {},
       false,
       false},
      {"bench",
       CommandKind::kBench,
       2,
       2,
       "a group name and a count",
       {"inflight", "timeout"},
       {},
       true,
       false},
      {"check",
       CommandKind::kCheck,
       0,
       0,
       "",
       {"id", "rows", "error", "column", "row", "value"},
       {"error"},
       false,
       false},
  };
  return table;
}

const Syntax* findSyntax(const std::string& name) {
  for (const Syntax& s : syntaxTable())
    if (name == s.name) return &s;
  return nullptr;
}

bool parseSeconds(const std::string& text, bool allowZero, double* out,
                  std::string* reason) {
  char* end = nullptr;
  errno = 0;
  // Empty text never reaches strtod and leaves `end` null, so the test below must look at
  // text.empty() before it reads *end. errno is cleared first because strtod sets it only on a
  // range error. Exponents are accepted ("1e2" is 100), while "inf" and "nan" parse but fail
  // isfinite.
  double v = text.empty() ? NAN : std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) ||
      v < 0 || (v == 0 && !allowZero) || v > kMaxSeconds) {
    *reason = "bad duration '" + text + "' (seconds, " +
              (allowZero ? "0" : "above 0") + " to 86400)";
    return false;
  }
  *out = v;
  return true;
}

// The value of a text made only of decimal digits, or -1.
long long plainNumber(const std::string& text) {
  // Fifteen digits fit a long long with room to spare; atoll has no defined result on overflow.
  // Longer texts count as no number.
  if (text.empty() || text.size() > 15) return -1;
  for (char c : text)
    if (c < '0' || c > '9') return -1;
  return std::atoll(text.c_str());
}

// The most requests one bench sends, and so the most it keeps unanswered;
// its bookkeeping takes a few bytes per request.
constexpr long long kMaxBenchRequests = 1000000;

bool parseBenchNumber(const std::string& text, const char* what, long long* out,
                      std::string* reason) {
  long long n = plainNumber(text);
  // Text that is no plain number arrives as -1 and fails the same test as 0.
  if (n < 1 || n > kMaxBenchRequests) {
    *reason = std::string("bad ") + what + " '" + text + "' (1 to " +
              std::to_string(kMaxBenchRequests) + ")";
    return false;
  }
  *out = n;
  return true;
}

// "N", "MIN..MAX", "MIN.." or "..MAX".
bool parseRowRange(const std::string& text, AnswerExpectation* out,
                   std::string* reason) {
  size_t dots = text.find("..");
  // Without dots both ends are the whole text, so "3" means 3 to 3. "2..5" gives 2 and 5, "2.."
  // has no upper end, and "..5" starts at 0.
  std::string low = dots == std::string::npos ? text : text.substr(0, dots);
  std::string high = dots == std::string::npos ? text : text.substr(dots + 2);
  long long min = low.empty() ? 0 : plainNumber(low);
  long long max = high.empty() ? -1 : plainNumber(high);
  bool open = high.empty();
  // Refuses "5..2", since 2 is below 5, and "..x", whose upper end reads as -1. Empty text and
  // ".." have neither end and are refused too.
  if (min < 0 || (!open && max < min) || (low.empty() && open)) {
    *reason = "bad row count '" + text + "' (N, MIN..MAX, MIN.. or ..MAX)";
    return false;
  }
  out->rows = true;
  out->minRows = min;
  // For an open range maxRows keeps its default.
  if (!open) out->maxRows = max;
  return true;
}

bool parsePlace(const std::string& text, const char* what, long long* out,
                std::string* reason) {
  *out = plainNumber(text);
  // Places count from 1. `out` has been written even when this fails, so the caller must drop the
  // command.
  if (*out < 1) {
    *reason = std::string("bad ") + what + " '" + text + "' (1 or more)";
    return false;
  }
  return true;
}

bool parseExpectKind(const std::string& text, ExpectKind* out) {
  static const std::pair<const char*, ExpectKind> names[] = {
      {"register", ExpectKind::kRegister},
      {"response", ExpectKind::kResponse},
      {"request", ExpectKind::kRequest},
      {"event", ExpectKind::kEvent},
      {"taskresult", ExpectKind::kTaskResult},
      {"any", ExpectKind::kAny},
      {"close", ExpectKind::kClose},
      {"nothing", ExpectKind::kNothing},
  };
  for (const auto& n : names)
    if (text == n.first) {
      *out = n.second;
      return true;
    }
  return false;
}

}  // namespace

// The words of one line sorted by role, before the command is built.
struct ScenarioParser::Parts {
  const Syntax* syntax = nullptr;
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  std::set<std::string> flags;
  std::vector<FilterItem> filters;
  std::vector<std::vector<std::string>> rows;

  // Returns nullopt when the option was not given, which differs from an option given with an
  // empty value.
  std::optional<std::string> option(const char* key) const {
    auto it = options.find(key);
    if (it == options.end()) return std::nullopt;
    return it->second;
  }
};

namespace {

// Attaches op=... or logop=... to the filter item before it.
bool modifyFilter(std::vector<FilterItem>* filters, const std::string& key,
                  const std::string& value, std::string* reason) {
  // The modifier belongs to the item just before it, so the order of words on the line matters
  // here.
  if (filters->empty()) {
    *reason = key + "= must follow a filter item";
    return false;
  }
  // A reference into the last item, so the assignment below changes the item itself.
  std::optional<std::string>& slot =
      key == "op" ? filters->back().op : filters->back().logOp;
  if (slot) {
    *reason = "filter item has two " + key + "= words";
    return false;
  }
  slot = value;
  return true;
}

// Sorts one word into `parts`. `positionalLeft` counts the free slots.
bool classifyWord(const Word& w, const Syntax& syn, int* positionalLeft,
                  std::vector<std::string>* positional,
                  std::map<std::string, std::string>* options,
                  std::set<std::string>* flags,
                  std::vector<FilterItem>* filters,
                  std::vector<std::vector<std::string>>* rows,
                  std::string* reason) {
  // The order of the tests below decides what a word means: flag, prefixed filter, option, filter
  // modifier, plain filter, positional word, row value. Moving one changes how existing scenarios
  // read.
  const std::string& t = w.text;
  // 'NAME=VALUE' quoted whole reads as NAME='VALUE' where the word can be
  // neither a positional word nor a row value: quoting the whole item is
  // the natural way to keep a blank in its value.
  std::string::size_type eq = w.eq;
  if (eq == std::string::npos && w.wholeQuoted && !syn.rows &&
      *positionalLeft == 0)
    eq = t.find('=');
  bool hasEq = eq != std::string::npos;
  std::string key = hasEq ? t.substr(0, eq) : std::string();
  std::string value = hasEq ? t.substr(eq + 1) : std::string();
  // Quoting keeps a word from being a flag: after task, nowait is the flag, while 'nowait' in
  // quotes is the command to run.
  if (!w.quoted && syn.flags.count(t)) {
    if (!flags->insert(t).second) {
      *reason = "'" + t + "' given twice";
      return false;
    }
    return true;
  }
  if (syn.filters && !w.quoted && t.compare(0, 7, "filter:") == 0 && !hasEq) {
    // A filter: word without an equals sign makes an item that has a name but no value, unlike
    // filter:a= whose value is empty.
    filters->push_back(FilterItem{t.substr(7), std::nullopt, {}, {}});
    return true;
  }
  if (hasEq) {
    // The prefix is tested before the options so that a filter can use an option's name: for
    // request, id=5 sets the id, while filter:id=5 is a filter item named id.
    if (syn.filters && key.compare(0, 7, "filter:") == 0) {
      filters->push_back(FilterItem{key.substr(7), value, {}, {}});
      return true;
    }
    if (syn.options.count(key)) {
      if (!options->emplace(key, value).second) {
        *reason = "option " + key + "= given twice";
        return false;
      }
      return true;
    }
    if (syn.filters && (key == "op" || key == "logop"))
      return modifyFilter(filters, key, value, reason);
    // In a command with filters, a key that is no option becomes a filter name, so no unknown
    // option is reported there.
    if (syn.filters) {
      if (key.empty()) {
        *reason = "filter item without a name (write filter:=VALUE)";
        return false;
      }
      filters->push_back(FilterItem{key, value, {}, {}});
      return true;
    }
    // With a positional slot free, or in a command with rows, a word with an equals sign falls
    // through and is taken whole, as in raw a=b.
    if (!syn.rows && *positionalLeft == 0) {
      *reason = "unknown option " + key + "=";
      return false;
    }
  }
  if (*positionalLeft != 0) {
    positional->push_back(t);
    // A limit of -1 is not counted down, so the slots never run out.
    if (*positionalLeft > 0) --*positionalLeft;
    return true;
  }
  if (syn.rows) {
    // The first row is made only when a word arrives, so a respond without values has no rows at
    // all. "a b | c" gives the rows {a, b} and {c}, and a lone | gives two empty rows. A quoted |
    // is an ordinary value.
    if (rows->empty()) rows->emplace_back();
    if (t == "|" && !w.quoted)
      rows->emplace_back();
    else
      rows->back().push_back(t);
    return true;
  }
  *reason = "unexpected word '" + t + "' (" + syn.name + " takes " +
            (syn.maxPositional == 0 ? std::string("no words but options")
                                    : std::string(syn.argument)) +
            ")";
  return false;
}

}  // namespace

std::string ScenarioParser::takeId(long long* counter,
                                   const std::optional<std::string>& given) {
  // Without a given id the counter supplies one and moves on. A given number pushes the counter
  // past itself so that later automatic ids do not repeat it: with the counter at 3, "7" moves it
  // to 8, while "2" or "abc" leaves it at 3.
  if (!given) return std::to_string((*counter)++);
  long long n = plainNumber(*given);
  if (n >= *counter) *counter = n + 1;
  // The id is passed on as written, so leading zeros are kept.
  return *given;
}

// Moves filters, rows and words out of `p`, so it can be used once for each set of parts. It
// relies on parseLine having checked the number of positional words.
bool ScenarioParser::finish(Parts* p, Command* c, std::string* reason) {
  const Syntax& syn = *p->syntax;
  c->kind = syn.kind;
  c->subnode = p->option("subnode");
  if (auto t = p->option("timeout")) {
    double v;
    // A timeout of zero is refused, as it is for the timeout command.
    if (!parseSeconds(*t, false, &v, reason)) return false;
    c->timeout = v;
  }
  if (p->flags.count("nowait") && p->flags.count("noreply")) {
    *reason = "nowait and noreply exclude each other";
    return false;
  }
  if (p->flags.count("nowait")) c->reply = ReplyMode::kNoWait;
  if (p->flags.count("noreply")) c->reply = ReplyMode::kNoReply;
  c->filters = std::move(p->filters);
  std::string first = p->positional.empty() ? "" : p->positional[0];

  switch (syn.kind) {
    case CommandKind::kStarted:
      c->group = first;
      c->rsid = takeId(&nextStartedId_, p->option("rsid"));
      // Remembered so that a later stopped for this group can do without rsid=. A second started
      // for the group replaces it.
      lastStartedId_[c->group] = *c->rsid;
      return true;
    case CommandKind::kStopped: {
      c->group = first;
      c->rsid = p->option("rsid");
      if (!c->rsid) {
        // The entry is not removed afterwards, so another stopped for the same group finds the
        // same id again.
        auto it = lastStartedId_.find(c->group);
        if (it == lastStartedId_.end()) {
          *reason = "no rsid= given and no earlier 'started " + c->group + "'";
          return false;
        }
        c->rsid = it->second;
      }
      c->shuttingDown = p->option("shuttingDown");
      if (p->flags.count("shutting")) {
        if (c->shuttingDown) {
          *reason = "shutting and shuttingDown= exclude each other";
          return false;
        }
        // The bare flag is shorthand for shuttingDown=true, while the option passes its text on as
        // given.
        c->shuttingDown = "true";
      }
      return true;
    }
    case CommandKind::kRequest:
      c->group = first;
      // Requests, tasks and benches draw from one counter, so their automatic ids do not collide.
      c->id = takeId(&nextRequestId_, p->option("id"));
      c->rsid = p->option("rsid");
      // Lets finishCheck tell whether an id belongs to a data request; task ids go into a set of
      // their own for a clearer message.
      requestIds_.insert(*c->id);
      return true;
    case CommandKind::kTask:
      c->command = first;
      c->id = takeId(&nextRequestId_, p->option("id"));
      c->user = p->option("user");
      taskIds_.insert(*c->id);
      return true;
    case CommandKind::kCheck:
      return finishCheck(*p, c, reason);
    case CommandKind::kConnection:
      c->id = first;
      return true;
    case CommandKind::kRespond:
      c->id = p->option("id");
      if (auto g = p->option("group")) c->group = *g;
      c->rc = p->option("error");
      c->rows = std::move(p->rows);
      return true;
    case CommandKind::kRaw:
      c->text = first;
      return true;
    case CommandKind::kSleep:
      // A sleep may be zero seconds long; a timeout, below, may not.
      return parseSeconds(first, true, &c->seconds, reason);
    case CommandKind::kTimeout:
      return parseSeconds(first, false, &c->seconds, reason);
    case CommandKind::kWait:
      // May be empty, since wait has no minimum number of words.
      c->ids = std::move(p->positional);
      return true;
    case CommandKind::kExpect:
      if (!parseExpectKind(first, &c->expect)) {
        *reason = "unknown expect type '" + first +
                  "' (register response request event taskresult any close "
                  "nothing)";
        return false;
      }
      c->expectGroup = p->option("group");
      // Of the things that can be expected, these three are the ones whose messages carry a group.
      if (c->expectGroup && c->expect != ExpectKind::kResponse &&
          c->expect != ExpectKind::kRequest &&
          c->expect != ExpectKind::kEvent) {
        *reason = "group= fits only expect response, request and event";
        return false;
      }
      return true;
    case CommandKind::kBench: {
      c->group = first;
      // The second word exists because bench has a minimum of two positional words.
      if (!parseBenchNumber(p->positional[1], "count", &c->count, reason))
        return false;
      if (auto k = p->option("inflight"))
        if (!parseBenchNumber(*k, "inflight", &c->inflight, reason))
          return false;
      // The bench's requests take the next ids, one after another.
      c->id = std::to_string(nextRequestId_);
      // Reserves the whole block: with the next id at 5 and a count of 100, the bench gets 5 to
      // 104 and the next request 105. These ids are not put into requestIds_, where a check looks.
      nextRequestId_ += c->count;
      return true;
    }
    case CommandKind::kShutdown:
    case CommandKind::kClose:
      return true;
  }
  return true;
}

bool ScenarioParser::finishCheck(const Parts& p, Command* c,
                                 std::string* reason) {
  c->id = p.option("id");
  // The set holds only ids from lines parsed so far, so a check must come after the request it
  // names.
  if (c->id && !requestIds_.count(*c->id)) {
    *reason = taskIds_.count(*c->id)
                  ? "check looks at data answers, and " + *c->id + " is a task"
                  : "no request id=" + *c->id + " before this check";
    return false;
  }
  // Without id= there must still be an earlier request whose answer can be checked.
  if (!c->id && requestIds_.empty()) {
    *reason = "no request before this check";
    return false;
  }
  AnswerExpectation& e = c->answer;
  if (auto rows = p.option("rows"))
    if (!parseRowRange(*rows, &e, reason)) return false;
  e.code = p.option("error");
  if (e.code && p.flags.count("error")) {
    *reason = "error and error= exclude each other";
    return false;
  }
  // True for the bare word, which leaves code unset, as well as for error=CODE.
  e.error = e.code || p.flags.count("error");
  auto column = p.option("column");
  auto row = p.option("row");
  auto value = p.option("value");
  // Any one of the three calls for both column and value; row alone may be left out, and then
  // e.row keeps its default.
  if ((column || row || value) && !(column && value)) {
    *reason = "column= and value= go together (and row= with them)";
    return false;
  }
  if (column) {
    if (!parsePlace(*column, "column", &e.column, reason)) return false;
    if (row && !parsePlace(*row, "row", &e.row, reason)) return false;
    e.value = *value;
  }
  // parsePlace lets nothing below 1 through, so a column of 0 means that none was asked for.
  if (!e.rows && !e.error && !e.column) {
    *reason = "check needs rows=, error or column= with value=";
    return false;
  }
  if (e.error && (e.rows || e.column)) {
    *reason = "an error answer has no rows: error excludes rows= and column=";
    return false;
  }
  return true;
}

bool ScenarioParser::parseLine(const std::string& line,
                               const std::string& where,
                               std::vector<Command>* out, std::string* error) {
  std::vector<Word> words;
  std::string reason;
  auto fail = [&](const std::string& why) {
    *error = where + ": " + why;
    return false;
  };
  if (!LineTokenizer::split(line, &words, &reason)) return fail(reason);
  // A line without words is fine and adds no command.
  if (words.empty()) return true;
  Parts parts;
  // A quoted first word is not looked up, so it is reported as unknown even if it spells a
  // command.
  parts.syntax = words[0].quoted ? nullptr : findSyntax(words[0].text);
  if (!parts.syntax) return fail("unknown command '" + words[0].text + "'");
  const Syntax& syn = *parts.syntax;
  // Tested before the words are sorted so that the message can suggest quotes; otherwise the
  // second word would be reported as unexpected.
  if (syn.kind == CommandKind::kRaw && words.size() > 2)
    return fail("raw sends one word: quote the whole text");
  // Counts down as classifyWord fills positional slots. It starts at -1 for wait, which takes any
  // number.
  int left = syn.maxPositional;
  for (size_t i = 1; i < words.size(); i++)
    if (!classifyWord(words[i], syn, &left, &parts.positional, &parts.options,
                      &parts.flags, &parts.filters, &parts.rows, &reason))
      return fail(reason);
  if (static_cast<int>(parts.positional.size()) < syn.minPositional)
    return fail(std::string(syn.name) + " needs " + syn.argument);
  Command command;
  command.where = where;
  if (!finish(&parts, &command, &reason)) return fail(reason);
  // Reached only when the whole line is good, so a failed line adds nothing to the output.
  out->push_back(std::move(command));
  return true;
}

bool ScenarioParser::parseText(const std::string& text, const std::string& name,
                               std::vector<Command>* out, std::string* error) {
  size_t start = 0;
  int number = 0;
  // Using <= lets a last line without a newline, or an empty text, pass through once. After the
  // last line start is size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Drops the carriage return of a CRLF line end so that it does not become part of the last
    // word.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    number++;
    // Lines count from 1, and blank ones count too, so an error names the line as an editor shows
    // it.
    if (!parseLine(line, name + ":" + std::to_string(number), out, error))
      return false;
    start = end + 1;
  }
  return true;
}
