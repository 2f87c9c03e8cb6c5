// Player: plays a scenario over one provider connection.
//
// It sends what the commands say, matches the provider's answers to the
// requests by id, and keeps what else the provider sends (events, its own
// data requests, registrations, answers to no request, messages it cannot
// read, the closing of the connection) in an Inbox for the expect
// commands. An expect looks only at what arrives after the command before
// it; answers to the scenario's own requests are never for an expect (wait
// and check look at those). Everything is shown in the order it arrives:
// before each command is sent, what has arrived so far is shown.
//
// What no command can still use is let go once it has been shown, so the
// agent's memory does not grow with what a provider sends: the inbox keeps
// only what the expects ahead can take, the provider's requests only those
// the responds ahead can answer, and answers only those a check names.
//
// Failures are recorded in the Summary as they happen: a request not
// answered within its timeout, an expect or a check not met, a message
// that could not be sent. Messages that are faults in themselves
// (malformed or unknown messages, answers to no request or answered twice,
// the provider closing the connection before the scenario ended it) count
// as failures unless an expect takes them.
//
// Thread-safety: none; the agent has one thread.
#ifndef CPCI_AGENT_PLAYER_H_
#define CPCI_AGENT_PLAYER_H_

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "BenchRun.h"
#include "Command.h"
#include "Connection.h"
#include "Deadline.h"
#include "Inbox.h"
#include "Printer.h"
#include "ProviderMessage.h"
#include "RespondQueue.h"

class Player {
 public:
  // None of the pointers is owned; all must outlive the player.
  // `timeout` is the default timeout in seconds; `commands` the scenario.
  Player(Connection* connection, Printer* printer, Summary* summary,
         double timeout, const std::vector<Command>& commands);

  // Waits for the provider's first message, which must be a registration.
  // Returns false when no registration arrived; the scenario should not be
  // played then.
  bool awaitRegistration();

  // Plays the commands in order. Stops early when a message cannot be sent
  // or the agent is interrupted.
  void run();

  // Ends the session: waits for answers still due, sends shutdown unless
  // the scenario ended the session itself, waits for the provider to close
  // the connection, records the faults that no expect took, and closes.
  void finish();

  // True after a stop signal or a broken connection: the caller should not
  // wait for anything more.
  bool aborted() const { return aborted_; }

 private:
  struct SentRequest {
    std::string id;
    bool task;
    std::string label;  // "request 3 (Epoch)", for messages
    ReplyMode mode;
    double seconds;
    Deadline deadline;
    enum { kWaiting, kAnswered, kTimedOut } state;
    bool lateSeen;
    bool keepAnswer;  // a check looks at the answer
    std::optional<ProviderMessage> answer;
  };

  bool execute(size_t index);
  bool act(size_t index);
  bool sendCommand(const Command& command, bool implicit,
                   bool keepAnswer = false);
  void expect(const Command& command);
  void check(const Command& command);
  void waitFor(const std::vector<size_t>& indexes);
  void waitCommand(const Command& command);
  bool resolveRespond(Command* command);
  void bench(const Command& command);
  Match matchBench(const ProviderMessage& message);
  void noteUnregistered(const std::string& group);

  // From here on, the inbox keeps what the next `room` expects can take.
  void openInbox(size_t room);
  // Reads and handles messages until `done` holds or `deadline` passes.
  void readUntil(const Deadline& deadline, const std::function<bool()>& done);
  // readUntil, then handles the messages that have already arrived.
  void pump(const Deadline& deadline, const std::function<bool()>& done);
  // Reads and handles one message (or the close) until `deadline`; false
  // when nothing came.
  bool readOne(const Deadline& deadline);
  // Handles the messages that have already arrived, without waiting.
  void showArrived();
  // Before the session is closed: handles messages until the provider has
  // been quiet for kQuietSeconds (at most kSettleMaxSeconds or the timeout
  // in all), so that what it sent in answer to the last commands is shown
  // before the shutdown rather than after it.
  void settle();

  static constexpr double kQuietSeconds = 0.2;
  static constexpr double kSettleMaxSeconds = 2;
  void handle(const std::string& text);
  Match matchAnswer(const ProviderMessage& message);
  void onPeerClosed();
  void expireRequests();
  void fail(const std::string& reason);
  bool canSend() const;
  double secondsFor(const Command& command) const;

  Connection* connection_;
  Printer* printer_;
  Summary* summary_;
  double timeout_;
  const std::vector<Command>& commands_;
  // For each command, how many expects from it on can take what arrives
  // before it: the expects that follow one another there, counting past
  // commands that wait for nothing (timeout, check).
  std::vector<size_t> expectsFrom_;
  std::set<size_t> checkedRequests_;  // indexes of requests a check names
  std::vector<SentRequest> requests_;
  Inbox inbox_;
  RespondQueue respondQueue_;
  // The last answer to a request of the scenario since the inbox opened,
  // named for an expect that wanted it ("" for none).
  std::string answerSinceOpen_;
  MessageType answerTypeSinceOpen_ = MessageType::kResponse;
  // Every bench of the session, kept so that late and repeated answers to
  // their requests are known for what they are.
  std::vector<std::unique_ptr<BenchRun>> benches_;
  std::set<std::string> registeredGroups_;
  bool registered_ = false;
  bool firstSeen_ = false;
  bool peerClosed_ = false;
  // The provider closed the connection before an expect could look.
  bool closeLetGo_ = false;
  bool agentClosed_ = false;
  bool shutdownSent_ = false;
  bool aborted_ = false;
  size_t handled_ = 0;  // messages handled so far
};

#endif  // CPCI_AGENT_PLAYER_H_
