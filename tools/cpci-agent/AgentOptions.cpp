/*
 * Turns argv into option fields, a list of scenario commands and the provider's own command line,
 * and holds the help text. One left-to-right pass reads the options; scenario text met on the way
 * goes at once to a single parser, so a syntax error in it ends the pass just as a bad option
 * does. The first argument that is not an option ends the pass too, and what is left becomes the
 * provider program with its arguments. Rules that involve two options are tested only after that,
 * since options may come in any order.
 */
#include "AgentOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "ScenarioParser.h"

namespace {

// A raw string: backslashes, quotes and line breaks come out as typed, and the text ends at the
// first closing parenthesis directly followed by a double quote, so that pair cannot occur inside
// it. Option names and defaults, such as the timeout of 10, are repeated here by hand from parse()
// and the AgentOptions fields, so a change there has to be made here as well.
const char kHelp[] =
    R"(Usage: cpci-agent [OPTIONS] [--] PROVIDER [ARG...]
       cpci-agent [OPTIONS] --wait

Plays the monitoring agent on 127.0.0.1 for one data provider. It listens,
starts PROVIDER with CP_PORT set to its port (or, with --wait, waits for a
provider to connect), shows the provider's registration, plays the scenario,
then sends shutdown and waits for the provider to close the connection and
to exit. Every wait is bounded by a timeout.

Options:
  -e, --exec LINE          one scenario line (repeatable)
  -f, --file FILE          scenario lines from FILE, - for standard input
  -p, --port N             port to listen on; 0 (default): any free port
  -w, --wait               start no provider; wait (up to the timeout) for
                           one to connect
  -t, --timeout SEC        default timeout of every wait (default 10)
  -j, --json               JSON lines instead of text
  -v, --verbose            also show the XML of every message
  -x, --expect-exit N      fail unless the provider exits with status N
                           (without it, any status but 0 fails)
      --port-file FILE     write the port number to FILE once listening
      --provider-log FILE  send the provider's output and errors to FILE
  -h, --help               show this text
      --version            show the version of cpci-agent

Scenario: one command per line. Words are separated by blanks; '...' quotes
literally, "..." understands \" \\ \n \t \r; # starts a comment. In
started, stopped and request, a NAME=VALUE word is a filter item, op=OP and
logop=OP after it set its operators, filter:NAME is an item without a value
and filter:NAME=VALUE an item whose name is also an option's. To keep a blank
in a value, quote the value (NAME='A B') or the whole word ('NAME=A B'); the
same holds for options.

  started GROUP [rsid=ID] [subnode=S] [FILTER...]
      request-started notification; rsid is numbered 1, 2, ... if not given
  stopped GROUP [rsid=ID] [subnode=S] [shutting|shuttingDown=TEXT] [FILTER...]
      request-stopped notification; rsid: the last one started for GROUP
  request GROUP [id=ID] [rsid=ID] [subnode=S] [timeout=SEC] [nowait|noreply]
          [FILTER...]
      data request; ids are numbered 1, 2, ... (shared with task) if not
      given. Waits for the answer; nowait goes on at once but the answer is
      still due (see wait); noreply requires no answer
  task COMMAND [id=ID] [user=U] [subnode=S] [timeout=SEC] [nowait|noreply]
      task request; waits for the task result as request does
  connection ID
      connection id message
  respond [id=ID] [group=G] [subnode=S] [error=RC] [VALUE... [| VALUE...]]
      data response to a data request of the provider: the oldest one not
      yet responded to, unless id= is given; | separates rows; quote a
      value that holds = or is |
  shutdown                  shutdown message
  close                     close the connection without a message
  raw TEXT                  send TEXT and a newline as they stand (quote it)
  sleep SEC                 pause, showing whatever arrives
  wait [ID...]              wait for the answers to nowait requests
  expect WHAT [group=G] [timeout=SEC]
      the next thing the provider does after the command before, besides
      answering a request of the scenario, must be WHAT: register,
      response, request, event, taskresult, any, close (it closes the
      connection) or nothing (for the whole timeout). What came before, or
      while that command ran (a sleep, a request waiting for its answer),
      is not looked at; expects in a row take what came one after another.
      Answers to the scenario's own requests are for wait and check
  check [id=ID] [rows=N|MIN..MAX|MIN..|..MAX] [error|error=RC]
        [column=C value=TEXT [row=R]]
      the answer to the last data request (or to request ID) must have N
      rows (or MIN to MAX), be an error (with code RC), or hold TEXT in its
      column C (from 1) of some row (or of row R); the answer must have come
      (after nowait, wait for it first). A check not met fails the run,
      naming the request and what differed
  timeout SEC               default timeout for the commands that follow
  bench GROUP COUNT [inflight=K] [timeout=SEC] [FILTER...]
      load test: sends COUNT data requests for GROUP (taking the next COUNT
      ids), never more than K (default 1) unanswered at a time, and reports
      requests per second, the latency from request to answer (p50, p90,
      p99 and max, in milliseconds; nearest rank) and the number of error
      answers. Answers are counted, not shown. A request not answered
      within its timeout fails the run, and no further request is sent. On
      a terminal, a bench that runs longer than a second shows its progress
      on one line

Values are escaped in the XML sent (& < > " ' and line ends). At the end of
the scenario the agent waits for the answers still due, sends shutdown
(unless the scenario sent shutdown or close), waits for the provider to
close the connection and to exit; a provider that does not exit in time is
killed. What the provider sends is shown and then let go unless a command
ahead can use it, so the agent's memory stays flat whatever the provider
sends; past the first hundred, unexpected messages are counted, not listed.

Output: '->' lines were sent, '<-' lines received, 'agent:' lines are the
agent's reports; response rows are shown as a table. With --json, one
object per line, each with a "type": listening, started, connected,
register, response, event, request, taskresult, unknown, malformed, note,
failure, closed, exit, summary, bench, check (and sent, with --verbose).
An error code "rc" is a number (a string only when the provider sent one
that is not). A bench object has group, requests, inflight, seconds, rate
(requests per second), p50_ms, p90_ms, p99_ms, max_ms (null when no answer
came) and errors; a check object (a check met) where, id, group, passed.

Exit status:
  0  every request answered in time, every expect and check met, nothing
     went wrong
  1  a failure: a request not answered in time, an expect or a check not
     met, the provider closing the connection before shutdown, a malformed or
     unexpected message, a provider that did not exit in time, was killed
     by a signal, or did not exit with the --expect-exit status (0 when
     it is not given)
  2  usage or scenario error; nothing was started
  3  the agent could not listen, write the port file or start the provider

Tracing the provider: the provider inherits the agent's environment, so
the settings of its trace service can be given to cpci-agent:
  CP_TRACE=CLASSES        classes written, a comma list of error, state,
                          flow, detail, or all, or none (default: error)
  CP_TRACE_FILE=FILE      append the records to FILE (default: the
                          provider's standard error, see --provider-log)
  CP_TRACE_CONTROL=CTL    while the file CTL exists, its first line gives
                          the classes instead of CP_TRACE; a change reaches
                          the running provider within about a second, and
                          removing CTL returns to CP_TRACE
  CP_TRACE_FILE_MAX=SIZE  when FILE would pass SIZE bytes (suffix k, M or G
                          allowed), it is renamed to FILE.1 and a new FILE
                          is started
The collector (gm_omx_client) opens FILE anew on SIGHUP, so that logrotate
can rename it and then signal the collector (kill -HUP PID).

Examples:
  cpci-agent -e 'started Epoch FAMUUID=abc REPUUID=def' -e 'request Epoch' \
      -- ./gm_omx_client
  cpci-agent --json -t 5 -f scenario.txt -- ./provider --its-option
  cpci-agent --wait -p 6014 -e 'request Epoch id=17 timeout=30'
  CP_TRACE_FILE=/tmp/p.log CP_TRACE_CONTROL=/tmp/p.ctl cpci-agent \
      -e 'request Epoch' -e 'sleep 60' -e 'request Epoch' -- ./provider
      (meanwhile, from another shell: echo all > /tmp/p.ctl; the second
      request is traced in full; rm /tmp/p.ctl returns to CP_TRACE)
  GM_WORKERS=4 VORNEHOME=examples/vornehome GM_CACHE_HOME=/tmp/cache/ \
      cpci-agent -e 'bench Epoch_All 200 inflight=8' -- ./gm_omx_client

A CI scenario (ci.txt), run as cpci-agent -t 5 -f ci.txt -- ./provider;
the exit status tells CI whether every step held:
  started Epoch FAMUUID=abc REPUUID=def
  expect event group=Epoch     # the provider reports the start
  request Epoch
  check rows=1..50             # some rows, not too many
  check column=1 value=abc     # some row holds abc in its first column
  request Epoch id=7 FAMUUID=none
  check error=2                # an unknown FAMUUID is error 2
  request Epoch_All nowait
  wait
  check column=3 value=ok row=1
  stopped Epoch
  expect nothing timeout=2     # no event after the stop, for 2 s
)";

// Accepts a whole decimal number from min to max, both included. Leading blanks and a plus sign
// pass, because strtol takes them, but anything after the digits fails: "80" gives 80, "80x" gives
// false. On failure *out keeps its old value.
bool parseInt(const std::string& text, long min, long max, long* out) {
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so a value left by an
  // earlier call would make a good number fail.
  errno = 0;
  long v = text.empty() ? 0 : std::strtol(text.c_str(), &end, 10);
  // The empty test must come first: strtol was not called for empty text, so end is still null and
  // must not be read. Text without digits leaves end at its start, so "abc" fails on *end.
  if (text.empty() || *end != '\0' || errno != 0 || v < min || v > max)
    return false;
  *out = v;
  return true;
}

// Reads the whole text in one go. For "-" that means standard input up to its end, so when it is a
// file or a pipe, a second "-" on the same command line gets empty text.
bool readScenarioFile(const std::string& path, std::string* text) {
  std::ostringstream buf;
  if (path == "-") {
    buf << std::cin.rdbuf();
    *text = buf.str();
    return !std::cin.bad();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Inserting from an empty file sets the fail bit of buf, not of in. As buf is not tested, an
  // empty scenario file counts as read and gives empty text.
  buf << in.rdbuf();
  *text = buf.str();
  return !in.bad();
}

}  // namespace

// The text has static storage, so the pointer stays valid for the whole program and the caller
// must not free it.
const char* AgentOptions::helpText() { return kHelp; }

// Expects a freshly constructed object: commands and provider are appended to, not cleared, so a
// second call would add to the first one's. On false the fields read before the error keep their
// new values.
bool AgentOptions::parse(int argc, const char* const* argv,
                         std::string* error) {
  // Declared outside the loop because its numbering has to survive from one -e or -f to the next.
  ScenarioParser scenario;
  int execCount = 0;
  int i = 1;
  // The value of an option: "--name=value" or the next argument.
  auto value = [&](const std::string& arg, const std::string& inlineValue,
                   bool hasInline, std::string* out) {
    // The inline form leaves i alone and may be empty: "--port-file=" yields "", which means no
    // port file.
    if (hasInline) {
      *out = inlineValue;
      return true;
    }
    // The next argument is taken whatever it looks like, so "-e -x" makes "-x" the scenario line.
    // Since i is captured by reference, the ++i below also makes the option loop skip the value.
    if (i + 1 >= argc) {
      *error = "option " + arg + " needs a value";
      return false;
    }
    *out = argv[++i];
    return true;
  };
  for (; i < argc; i++) {
    std::string arg = argv[i];
    // "--" is stepped over, so that i points at the provider program itself. It is needed only
    // when that program's name starts with a dash.
    if (arg == "--") {
      i++;
      break;
    }
    // Stopping at the first operand keeps the provider's own options away from the agent: in "-j
    // ./provider --json" the second option is passed on to the provider. A lone "-" counts as an
    // operand here, although it is a valid value for -f.
    if (arg.empty() || arg[0] != '-' || arg == "-") break;
    std::string inlineValue;
    bool hasInline = false;
    size_t eq = arg.find('=');
    // Only long options are split, and only at the first "=", so "--exec=request Epoch NAME=x"
    // gives the value "request Epoch NAME=x". A short form such as "-p=80" stays whole and is
    // refused as unknown.
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasInline = true;
    }
    std::string v;
    long n;
    // Help and version only set a flag and the pass goes on, so a bad option after --help is still
    // reported as an error.
    if (arg == "-h" || arg == "--help") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg == "-w" || arg == "--wait") {
      wait = true;
    } else if (arg == "-j" || arg == "--json") {
      json = true;
    } else if (arg == "-v" || arg == "--verbose") {
      verbose = true;
    } else if (arg == "-e" || arg == "--exec") {
      if (!value(arg, inlineValue, hasInline, &v)) return false;
      // The label counts -e options alone, whatever -f files stand between them: the second -e is
      // "-e #2". It is what lets a message point at a line that has no file name.
      if (!scenario.parseLine(v, "-e #" + std::to_string(++execCount),
                              &commands, error))
        return false;
    } else if (arg == "-f" || arg == "--file") {
      if (!value(arg, inlineValue, hasInline, &v)) return false;
      std::string text;
      if (!readScenarioFile(v, &text)) {
        *error = "cannot read scenario file " + v;
        return false;
      }
      if (!scenario.parseText(text, v == "-" ? "stdin" : v, &commands, error))
        return false;
    } else if (arg == "-p" || arg == "--port") {
      if (!value(arg, inlineValue, hasInline, &v)) return false;
      // Zero is within the range because it asks for any free port. The upper bound is the largest
      // TCP port, so the cast to int below cannot lose anything.
      if (!parseInt(v, 0, 65535, &n)) {
        *error = "bad port '" + v + "' (0 to 65535)";
        return false;
      }
      port = static_cast<int>(n);
    } else if (arg == "-t" || arg == "--timeout") {
      if (!value(arg, inlineValue, hasInline, &v)) return false;
      char* end = nullptr;
      // Fractions and exponents are accepted, so "0.5" and "1e3" are valid timeouts.
      double t = v.empty() ? 0 : std::strtod(v.c_str(), &end);
      // strtod also reads "inf" and "nan", and returns infinity for a number too large for a
      // double. The isfinite test is what stops NaN, since both range comparisons are false for
      // it.
      if (v.empty() || *end != '\0' || !std::isfinite(t) || t <= 0 ||
          t > 86400) {
        *error = "bad timeout '" + v + "' (seconds, above 0 to 86400)";
        return false;
      }
      timeout = t;
    } else if (arg == "-x" || arg == "--expect-exit") {
      if (!value(arg, inlineValue, hasInline, &v)) return false;
      // An exit status has eight bits on POSIX systems, so a number above 255 could never match.
      if (!parseInt(v, 0, 255, &n)) {
        *error = "bad exit status '" + v + "' (0 to 255)";
        return false;
      }
      // Being optional, the field keeps "-x 0" apart from no -x at all, which the check against
      // --wait below relies on.
      expectExit = static_cast<int>(n);
    } else if (arg == "--port-file") {
      // The value goes straight into the field without a check; whether the path can be written is
      // not known until it is used.
      if (!value(arg, inlineValue, hasInline, &portFile)) return false;
    } else if (arg == "--provider-log") {
      if (!value(arg, inlineValue, hasInline, &providerLog)) return false;
    } else {
      *error = "unknown option " + arg + " (see --help)";
      return false;
    }
  }
  // Everything left is copied as it stands, including arguments that look like options of the
  // agent.
  for (; i < argc; i++) provider.push_back(argv[i]);
  // Returning here lets "--help" work alone, without a provider program or --wait. The caller must
  // look at help and version before it uses the other fields, because the combinations below were
  // not checked.
  if (help || version) return true;
  // Together with the next test this ensures that a run has exactly one source for its provider: a
  // program to start, or a connection to wait for.
  if (wait && !provider.empty()) {
    *error = "--wait and a provider program exclude each other";
    return false;
  }
  if (!wait && provider.empty()) {
    *error = "no provider program given (or use --wait)";
    return false;
  }
  // With --wait the agent starts no process, so there is no exit status to compare and no output
  // to redirect. expectExit is tested for presence, not value, so "--wait -x 0" is refused too.
  if (wait && (expectExit || !providerLog.empty())) {
    *error = "--expect-exit and --provider-log need a provider program";
    return false;
  }
  return true;
}
