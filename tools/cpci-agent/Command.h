// Command: one step of an agent scenario, as read from one scenario line.
//
// A plain record: which fields matter depends on `kind` (see the comments
// beside them). Optional texts that are absent are left out of the message
// sent to the provider, so "absent" and "empty" stay distinguishable on the
// wire.
//
// Thread-safety: a value type.
#ifndef CPCI_AGENT_COMMAND_H_
#define CPCI_AGENT_COMMAND_H_

#include <optional>
#include <string>
#include <vector>

enum class CommandKind {
  kStarted,     // request-started notification
  kStopped,     // request-stopped notification
  kRequest,     // data request
  kTask,        // task request
  kConnection,  // connection id
  kRespond,     // data response to a data request of the provider
  kShutdown,    // shutdown message
  kClose,       // close the connection without a message
  kRaw,         // a text sent as it stands
  kSleep,       // pause, showing what arrives
  kWait,        // wait for answers to requests sent with nowait
  kExpect,      // the next unsolicited thing the provider does
  kTimeout,     // change the default timeout
  kBench,       // many data requests, timed
  kCheck,       // what the answer to a data request holds
};

// What the agent does after sending a data or task request.
enum class ReplyMode {
  kWait,     // wait for the answer before the next command
  kNoWait,   // go on at once; the answer is still required
  kNoReply,  // go on at once; no answer is required
};

// What an expect command waits for.
enum class ExpectKind {
  kRegister,    // a (further) registration message
  kResponse,    // a data response that answers no waiting request
  kRequest,     // a data request of the provider
  kEvent,       // an event
  kTaskResult,  // a task result that answers no waiting request
  kAny,         // any message
  kClose,       // the provider closes the connection
  kNothing,     // nothing at all for the whole timeout
};

// One filter item. The outgoing attribute for `logOp` is named logOp in
// agent messages and logicalOp in provider messages.
struct FilterItem {
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<std::string> op;
  std::optional<std::string> logOp;
};

// What a check command asks of the answer to a data request. Every part
// that is set is checked.
struct AnswerExpectation {
  bool rows = false;  // the answer has minRows to maxRows rows
  long long minRows = 0;
  std::optional<long long> maxRows;  // none: no upper bound
  bool error = false;                // the answer is an error...
  std::optional<std::string> code;   // ...with this code
  long long column = 0;              // from 1; 0: no value is checked
  long long row = 0;                 // from 1; 0: some row
  std::string value;                 // what that column holds
};

struct Command {
  CommandKind kind = CommandKind::kShutdown;
  std::string where;  // "file:line" or "-e #n", for messages

  std::string group;                   // started stopped request respond bench
  std::optional<std::string> id;       // request task connection respond;
                                       // bench: the first of its ids;
                                       // check: the request (none: the
                                       // last one)
  std::optional<std::string> rsid;     // started stopped request
  std::optional<std::string> subnode;  // started stopped request task respond
  std::optional<std::string> shuttingDown;     // stopped
  std::string command;                         // task
  std::optional<std::string> user;             // task
  std::vector<FilterItem> filters;             // started stopped request bench
  std::vector<std::vector<std::string>> rows;  // respond
  std::optional<std::string> rc;               // respond: error code
  std::string text;                            // raw
  std::vector<std::string> ids;                // wait
  ExpectKind expect = ExpectKind::kAny;        // expect
  std::optional<std::string> expectGroup;      // expect
  ReplyMode reply = ReplyMode::kWait;          // request task
  double seconds = 0;                          // sleep, timeout: the duration
  std::optional<double> timeout;  // request task expect bench: own timeout
  long long count = 0;            // bench: how many requests
  long long inflight = 1;         // bench: most requests unanswered at once
  AnswerExpectation answer;       // check
};

#endif  // CPCI_AGENT_COMMAND_H_
