// Player: plays a scenario over one provider connection.
//
// It sends what the commands say, matches the provider's answers to the
// requests by id, and keeps everything else the provider sends (events, its
// own data requests, registrations, answers to no request, messages it
// cannot read, the closing of the connection) in an inbox, in arrival
// order, for the expect command. Everything is shown in the order it
// arrives: before each command is sent, what has arrived so far is shown.
//
// Failures are recorded in the Summary as they happen: a request not
// answered within its timeout, an expect not met, a message that could not
// be sent. Messages that are faults in themselves (malformed or unknown
// messages, answers to no request or answered twice, the provider closing
// the connection before the scenario ended it) count as failures unless an
// expect takes them from the inbox.
//
// Thread-safety: none; the agent has one thread.
#ifndef CPCI_AGENT_PLAYER_H_
#define CPCI_AGENT_PLAYER_H_

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BenchRun.h"
#include "Command.h"
#include "Connection.h"
#include "Deadline.h"
#include "Printer.h"
#include "ProviderMessage.h"

class Player {
 public:
  // None of the pointers is owned; all must outlive the player.
  // `timeout` is the default timeout in seconds.
  Player(Connection* connection, Printer* printer, Summary* summary,
         double timeout);

  // Waits for the provider's first message, which must be a registration.
  // Returns false when no registration arrived; the scenario should not be
  // played then.
  bool awaitRegistration();

  // Plays the commands in order. Stops early when a message cannot be sent
  // or the agent is interrupted.
  void run(const std::vector<Command>& commands);

  // Ends the session: waits for answers still due, sends shutdown unless
  // the scenario ended the session itself, waits for the provider to close
  // the connection, records the faults left in the inbox, and closes.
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
  };
  struct InboxEntry {
    bool close;  // the provider closed the connection
    bool fault;  // counts as a failure unless an expect takes it
    ProviderMessage message;
    std::string label;  // what it was, for messages
  };

  bool execute(const Command& command);
  bool sendCommand(const Command& command, bool implicit);
  void expect(const Command& command);
  void waitFor(const std::vector<size_t>& indexes);
  void waitCommand(const Command& command);
  bool resolveRespond(Command* command);
  void bench(const Command& command);
  Match matchBench(const ProviderMessage& message);
  void noteUnregistered(const std::string& group);

  // Reads and handles messages until `done` holds or `deadline` passes,
  // then those that have already arrived.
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
  std::vector<SentRequest> requests_;
  std::deque<InboxEntry> inbox_;
  std::deque<ProviderMessage> providerRequests_;  // not yet responded to
  // Every bench of the session, kept so that late and repeated answers to
  // their requests are known for what they are.
  std::vector<std::unique_ptr<BenchRun>> benches_;
  std::set<std::string> registeredGroups_;
  bool registered_ = false;
  bool firstSeen_ = false;
  bool peerClosed_ = false;
  bool agentClosed_ = false;
  bool shutdownSent_ = false;
  bool aborted_ = false;
  size_t handled_ = 0;  // messages handled so far
};

#endif  // CPCI_AGENT_PLAYER_H_
