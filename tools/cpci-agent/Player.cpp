/*
 * Plays a list of commands against one provider and judges what comes back. Incoming text enters
 * through readOne and goes to handle, which matches answers to benches and sent requests and
 * offers the rest to the inbox for the expects. Waiting is done by readUntil with a done
 * condition, so messages are handled while a command waits. The flags aborted_, peerClosed_ and
 * agentClosed_ steer those loops and decide whether anything can still be sent. The order of calls
 * is awaitRegistration, run if that returned true, then finish, which closes the connection.
 */
#include "Player.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "AnswerChecker.h"
#include "MessageWriter.h"
#include "StopSignal.h"

namespace {

// %g drops trailing zeros: 5.0 gives "5 s" and 0.25 gives "0.25 s". Its six significant digits fit
// the buffer with room to spare.
std::string formatSeconds(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", seconds);
  return buf;
}

// Sleeps one short slice, so that the caller can look at the stop signal between slices. A signal
// ends nanosleep early and the rest of the slice is not made up. A slice of 50 ms is 50,000,000
// ns, within tv_nsec's limit of less than one second.
void pauseSlice(const Deadline& deadline) {
  int ms = deadline.remainingMs(50);
  timespec ts = {0, static_cast<long>(ms) * 1000 * 1000};
  nanosleep(&ts, nullptr);
}

std::string orUnknown(const std::optional<std::string>& v) {
  return v ? *v : std::string("?");
}

// What a message in the inbox is, for failure messages.
std::string entryLabel(const ProviderMessage& m, Match match) {
  switch (m.type) {
    case MessageType::kRegister:
      return "a registration";
    case MessageType::kResponse:
      return std::string("response to ") +
             (match == Match::kUnknownId ? "unknown request " : "request ") +
             orUnknown(m.id) +
             (match == Match::kDuplicate ? " (answered twice)" : "");
    case MessageType::kEvent:
      return "event (" + orUnknown(m.group) + ")";
    case MessageType::kRequest:
      return "provider data request " + orUnknown(m.id) + " (" +
             orUnknown(m.group) + ")";
    case MessageType::kTaskResult:
      return std::string("task result for ") +
             (match == Match::kUnknownId ? "unknown request " : "request ") +
             orUnknown(m.id) +
             (match == Match::kDuplicate ? " (answered twice)" : "");
    case MessageType::kUnknown:
      return "unknown message <" + m.element + ">";
    case MessageType::kMalformed:
      return "malformed message";
  }
  return "message";
}

const char* expectName(ExpectKind kind) {
  switch (kind) {
    case ExpectKind::kRegister:
      return "a registration";
    case ExpectKind::kResponse:
      return "a response";
    case ExpectKind::kRequest:
      return "a provider data request";
    case ExpectKind::kEvent:
      return "an event";
    case ExpectKind::kTaskResult:
      return "a task result";
    case ExpectKind::kAny:
      return "a message";
    case ExpectKind::kClose:
      return "the connection to close";
    case ExpectKind::kNothing:
      return "nothing";
  }
  return "something";
}

// Only for kinds that name one message type. The default stands for kTaskResult, so kAny, kClose
// and kNothing must be sorted out before the call, as expect does.
MessageType typeFor(ExpectKind kind) {
  switch (kind) {
    case ExpectKind::kRegister:
      return MessageType::kRegister;
    case ExpectKind::kResponse:
      return MessageType::kResponse;
    case ExpectKind::kRequest:
      return MessageType::kRequest;
    case ExpectKind::kEvent:
      return MessageType::kEvent;
    default:
      return MessageType::kTaskResult;
  }
}

// Whether an expect of `kind` would have taken a message of `type`, were
// it not an answer to a request of the scenario.
bool wants(ExpectKind kind, MessageType type) {
  return kind == ExpectKind::kAny ||
         (kind == ExpectKind::kResponse && type == MessageType::kResponse) ||
         (kind == ExpectKind::kTaskResult && type == MessageType::kTaskResult);
}

// Commands that wait for nothing: what arrives around them is for the
// expects after them as much as for those before.
bool waitsForNothing(CommandKind kind) {
  return kind == CommandKind::kTimeout || kind == CommandKind::kCheck;
}

}  // namespace

Player::Player(Connection* connection, Printer* printer, Summary* summary,
               double timeout, const std::vector<Command>& commands)
    : connection_(connection),
      printer_(printer),
      summary_(summary),
      timeout_(timeout),
      commands_(commands),
      expectsFrom_(commands.size() + 1, 0),
      respondQueue_(commands) {
  // Runs from the back because an entry builds on the one after it. The extra last entry stays 0
  // and serves the step after the last command. For request, expect, timeout, expect, sleep the
  // result is 0, 2, 1, 1, 0, 0: a command of another kind keeps its 0 and so ends a run of
  // expects.
  for (size_t i = commands.size(); i-- > 0;) {
    if (commands[i].kind == CommandKind::kExpect)
      expectsFrom_[i] = expectsFrom_[i + 1] + 1;
    else if (waitsForNothing(commands[i].kind))
      expectsFrom_[i] = expectsFrom_[i + 1];
  }
  // A check names the last request before it, or the last with its id.
  std::optional<size_t> last;
  std::map<std::string, size_t> byId;
  for (size_t i = 0; i < commands.size(); i++) {
    const Command& c = commands[i];
    if (c.kind == CommandKind::kRequest) {
      last = i;
      // A repeated id overwrites the earlier index, so a check refers to the nearest request
      // before it with that id. Request commands must already carry an id here.
      byId[*c.id] = i;
    } else if (c.kind == CommandKind::kCheck) {
      auto named = c.id ? byId.find(*c.id) : byId.end();
      if (named != byId.end())
        checkedRequests_.insert(named->second);
      else if (!c.id && last)
        checkedRequests_.insert(*last);
    }
  }
}

// Shows the failure at once and records it. It does not stop the scenario; that takes aborted_ or
// a false result from execute.
void Player::fail(const std::string& reason) {
  printer_->failure(reason);
  summary_->failures.push_back(reason);
}

bool Player::canSend() const {
  return !peerClosed_ && !agentClosed_ && connection_->isOpen();
}

double Player::secondsFor(const Command& command) const {
  return command.timeout ? *command.timeout : timeout_;
}

bool Player::awaitRegistration() {
  readUntil(Deadline::after(timeout_),
            [this] { return firstSeen_ || peerClosed_; });
  // The registration is the step before the first command.
  if (registered_) openInbox(expectsFrom_[0]);
  // The inbox has to be open by now: messages that came right behind the registration are handled
  // here and belong to the first expects.
  showArrived();
  expireRequests();
  if (registered_) return true;
  // The failure was already recorded where aborted_ was set.
  if (aborted_) return false;
  // Asked before peerClosed_, since a provider may send a wrong first message and then close; the
  // wrong message is then the reason given.
  if (firstSeen_)
    fail("the provider's first message is not a registration");
  else if (peerClosed_)
    fail("provider closed the connection without registering");
  else
    fail("no registration within " + formatSeconds(timeout_));
  return false;
}

void Player::run() {
  for (size_t i = 0; i < commands_.size(); i++)
    if (aborted_ || !execute(i)) break;
}

void Player::openInbox(size_t room) {
  inbox_.setRoom(room);
  answerSinceOpen_.clear();
}

// Returns false when the remaining commands must not be played. timeout, check and expect return
// early, without the closing and reopening of the inbox below, so expects in a row can share what
// arrived after one command.
bool Player::execute(size_t index) {
  const Command& c = commands_[index];
  switch (c.kind) {
    case CommandKind::kTimeout:
      timeout_ = c.seconds;
      return true;
    case CommandKind::kCheck:
      check(c);
      return true;
    case CommandKind::kExpect:
      // The room shrinks as expects are reached: with two in a row it is 2 at the first and 1 at
      // the second.
      inbox_.setRoom(expectsFrom_[index]);
      expect(c);
      return !aborted_;
    default:
      break;
  }
  // What arrived before this command, or arrives while it runs, is for no
  // expect; what arrives once it has done its part is for the next ones.
  inbox_.setRoom(0);
  // The result is held back so that messages already here are still handled before the scenario
  // stops, unless it was aborted.
  bool goOn = act(index);
  openInbox(expectsFrom_[index + 1]);
  showArrived();
  expireRequests();
  return goOn;
}

bool Player::act(size_t index) {
  const Command& c = commands_[index];
  switch (c.kind) {
    case CommandKind::kSleep:
      // The condition never holds, so the whole time passes while messages are still handled and
      // answers matched.
      readUntil(Deadline::after(c.seconds), [] { return false; });
      return !aborted_;
    case CommandKind::kWait:
      waitCommand(c);
      return !aborted_;
    case CommandKind::kBench:
      bench(c);
      return !aborted_;
    default:
      // checkedRequests_ holds positions in the command list, not request ids, so the lookup is by
      // index.
      return sendCommand(c, false, checkedRequests_.count(index) > 0);
  }
}

// Completes a respond from the waiting provider request it answers. What the command gives wins;
// the request only fills gaps, with "?" for an id or group it lacks. If the given id is not
// waiting, the command goes out as written, provided it names a group. False means that a failure
// was recorded and nothing is to be sent.
bool Player::resolveRespond(Command* c) {
  std::optional<RespondQueue::Pending> pick = respondQueue_.take(c->id);
  if (!pick && !c->id) {
    fail(c->where + ": respond: no data request of the provider is waiting");
    return false;
  }
  if (!pick) {
    if (c->group.empty()) {
      fail(c->where + ": respond: the provider sent no request " + *c->id +
           "; give group=");
      return false;
    }
    return true;
  }
  if (!c->id) c->id = orUnknown(pick->id);
  if (c->group.empty()) c->group = orUnknown(pick->group);
  if (!c->subnode) c->subnode = pick->subnode;
  return true;
}

// A hint, not a failure. The known groups come from the first message alone, as handle does not
// add those of later registrations.
void Player::noteUnregistered(const std::string& group) {
  if (registered_ && !registeredGroups_.count(group))
    printer_->note("group " + group + " was not registered by the provider");
}

bool Player::sendCommand(const Command& c, bool implicit, bool keepAnswer) {
  // What arrived before this command is shown before it; before the
  // provider is told to go, it may also finish what it is sending.
  if (!implicit && canSend()) {
    if (c.kind == CommandKind::kShutdown || c.kind == CommandKind::kClose)
      settle();
    else
      showArrived();
  }
  // Asked after the messages above were handled, because one of them may have been the provider's
  // close.
  if (!canSend()) {
    fail(c.where + ": cannot send: the connection is closed");
    return false;
  }
  Command out = c;
  // The failure is recorded, but the connection still works, so true lets the scenario go on.
  if (c.kind == CommandKind::kRespond && !resolveRespond(&out)) return true;
  if (c.kind == CommandKind::kClose) {
    // Closing sends no message. Setting agentClosed_ makes canSend false, so finish neither sends
    // a shutdown nor waits for the provider to close.
    connection_->close();
    agentClosed_ = true;
    printer_->sent(out, "", implicit);
    return true;
  }
  std::string xml = MessageWriter::build(out);
  std::string error;
  if (!connection_->send(xml, Deadline::after(timeout_), &error)) {
    fail(c.where + ": could not send: " + error);
    if (StopSignal::requested()) aborted_ = true;
    return false;
  }
  printer_->sent(out, xml, implicit);
  // empty() has to come first, as back() on an empty string is undefined.
  if (c.kind == CommandKind::kRaw && (c.text.empty() || c.text.back() != '>'))
    printer_->note(
        "the raw text does not end with '>': the provider will join it to "
        "the next message");
  // Makes the provider's close an expected one in onPeerClosed, and keeps finish from sending a
  // second shutdown.
  if (c.kind == CommandKind::kShutdown) shutdownSent_ = true;
  if (c.kind == CommandKind::kStarted || c.kind == CommandKind::kStopped ||
      c.kind == CommandKind::kRequest)
    noteUnregistered(c.group);
  if (c.kind != CommandKind::kRequest && c.kind != CommandKind::kTask)
    return true;

  bool task = c.kind == CommandKind::kTask;
  double seconds = secondsFor(c);
  std::string label = (task ? "task " : "request ") + *out.id + " (" +
                      (task ? out.command : out.group) + ")";
  // The deadline starts after the send, so time spent handling earlier messages or sending does
  // not count against the provider.
  requests_.push_back(SentRequest{
      *out.id, task, label, c.reply, seconds, Deadline::after(seconds),
      SentRequest::kWaiting, false, keepAnswer, std::nullopt});
  // No-reply requests stay in requests_ so that an answer to one is recognised, but they are left
  // out of the counts.
  if (c.reply != ReplyMode::kNoReply) summary_->requests++;
  if (c.reply == ReplyMode::kWait) waitFor({requests_.size() - 1});
  return true;
}

// Sends requests for one group in rounds: send while run allows it, wait until something settles,
// expire what is overdue. Answers reach run through handle and matchBench, so run must be in
// benches_ before the first send. The command's id must be numeric, because std::stoll throws on
// anything else.
void Player::bench(const Command& c) {
  if (!canSend()) {
    fail(c.where + ": cannot send: the connection is closed");
    return;
  }
  using Clock = BenchRun::Clock;
  // A bench that runs longer than kProgressAfter shows how far it got every
  // kProgressEvery (where the printer shows progress at all).
  const Clock::duration kProgressAfter = std::chrono::seconds(1);
  const Clock::duration kProgressEvery = std::chrono::milliseconds(250);
  const double seconds = secondsFor(c);
  benches_.push_back(std::make_unique<BenchRun>(c.group, std::stoll(*c.id),
                                                c.count, c.inflight, seconds));
  BenchRun& run = *benches_.back();
  Command request = c;
  request.kind = CommandKind::kRequest;
  request.id = run.nextId();
  printer_->sent(c, MessageWriter::build(request), false);
  noteUnregistered(c.group);

  const Clock::time_point start = Clock::now();
  Clock::time_point shown = start;
  std::string error;
  while (!aborted_) {
    while (run.maySend()) {
      request.id = run.nextId();
      if (!canSend() || !connection_->send(MessageWriter::build(request),
                                           Deadline::after(timeout_), &error)) {
        if (canSend()) fail(c.where + ": could not send: " + error);
        if (StopSignal::requested()) aborted_ = true;
        // The break leaves only the sending loop; the outer loop still waits for requests already
        // out.
        run.stopSending();
        break;
      }
      run.markSent(Clock::now());
    }
    if (run.waiting() == 0 || peerClosed_ || !connection_->isOpen()) break;
    Clock::time_point now = Clock::now();
    // Wakes for the nearest deadline or after 250 ms, whichever is sooner: a deadline 100 ms away
    // limits the wait to 100 ms, one 5 s away to 250 ms.
    Clock::time_point until =
        std::min(run.nextDeadline(), now + kProgressEvery);
    // Taken before the wait, so that the first change in the count ends it and the sending loop
    // gets another turn.
    long long settled = run.settled();
    pump(Deadline::after(std::chrono::duration<double>(until - now).count()),
         [&] {
           return run.settled() != settled || peerClosed_ ||
                  !connection_->isOpen();
         });
    now = Clock::now();
    run.expire(now);
    // The first report comes after 1 s at the earliest, later ones at least 250 ms apart.
    if (now - start >= kProgressAfter && now - shown >= kProgressEvery) {
      printer_->benchProgress(
          c.group, run.settled(), run.count(),
          std::chrono::duration<double>(now - start).count());
      shown = now;
    }
  }
  // Whatever still waits now can no longer be answered in this bench.
  run.abandon();
  BenchResult result = run.result(Clock::now());
  summary_->requests += static_cast<int>(result.requests);
  summary_->answered += static_cast<int>(result.answered);
  summary_->unanswered += static_cast<int>(result.unanswered);
  printer_->benchResult(result);
  // One failure stands for the whole bench, however many requests went unanswered.
  if (result.unanswered > 0 && !aborted_)
    fail("bench " + c.group + ": " + std::to_string(result.unanswered) +
         " of " + std::to_string(result.requests) + " requests not answered" +
         (peerClosed_ || !connection_->isOpen()
              ? ": the provider closed the connection"
              : " within " + formatSeconds(seconds)));
}

// Asks the newest bench first. kNone, also given for a message without an id, tells handle to try
// the scenario's own requests.
Match Player::matchBench(const ProviderMessage& m) {
  if (!m.id) return Match::kNone;
  BenchRun::Clock::time_point now = BenchRun::Clock::now();
  for (auto it = benches_.rbegin(); it != benches_.rend(); ++it) {
    Match match = (*it)->match(*m.id, m.rc.has_value(), now);
    if (match != Match::kNone) return match;
  }
  return Match::kNone;
}

// Waits for one request after another, yet the deadlines are absolute and answers to the others
// are handled meanwhile. Deadlines 3 s and 5 s away therefore end the wait by about 5 s, not 8 s.
void Player::waitFor(const std::vector<size_t>& indexes) {
  for (size_t i : indexes)
    readUntil(requests_[i].deadline, [this, i] {
      return requests_[i].state != SentRequest::kWaiting || peerClosed_ ||
             !connection_->isOpen();
    });
}

void Player::waitCommand(const Command& c) {
  std::vector<size_t> indexes;
  for (size_t i = 0; i < requests_.size(); i++)
    if (requests_[i].mode == ReplyMode::kNoWait &&
        requests_[i].state == SentRequest::kWaiting && c.ids.empty())
      indexes.push_back(i);
  for (const std::string& id : c.ids) {
    bool known = false;
    for (size_t i = 0; i < requests_.size(); i++) {
      if (requests_[i].id != id || requests_[i].mode != ReplyMode::kNoWait)
        continue;
      // Set even when the request is already answered or timed out: waiting for it then returns at
      // once without a new failure.
      known = true;
      if (requests_[i].state == SentRequest::kWaiting) indexes.push_back(i);
    }
    if (!known)
      fail(c.where + ": wait: no request " + id + " sent with nowait");
  }
  waitFor(indexes);
}

void Player::expect(const Command& c) {
  double seconds = secondsFor(c);
  // Once the close has been let go, nothing more can come.
  pump(Deadline::after(seconds),
       [this] { return !inbox_.empty() || closeLetGo_; });
  if (inbox_.empty()) {
    // Silence is what expect nothing asks for. After an abort the cause is already recorded, so no
    // second failure is added.
    if (c.expect == ExpectKind::kNothing || aborted_) return;
    if (closeLetGo_) {
      fail(c.where + ": expected " + expectName(c.expect) +
           ", but the provider had closed the connection while the command "
           "before ran");
      return;
    }
    std::string reason = c.where + ": expected " + expectName(c.expect) +
                         ", nothing came within " + formatSeconds(seconds);
    // The answer the author may have meant is shown; say why it is not it.
    if (!answerSinceOpen_.empty() && wants(c.expect, answerTypeSinceOpen_))
      reason += " (the " + answerSinceOpen_ +
                " answered the scenario's own request: wait takes those, not "
                "expect)";
    fail(reason);
    return;
  }
  // The entry is taken whether or not it fits, so a mismatch is reported here.
  Inbox::Entry e = inbox_.take();
  answerSinceOpen_.clear();
  bool ok;
  // The close is tested first because its entry carries kMalformed merely as a filler type. Only
  // expect close accepts it; expect any does not.
  if (e.close)
    ok = c.expect == ExpectKind::kClose;
  else if (c.expect == ExpectKind::kAny)
    ok = true;
  else if (c.expect == ExpectKind::kClose || c.expect == ExpectKind::kNothing)
    ok = false;
  else
    ok = e.type == typeFor(c.expect) &&
         (!c.expectGroup || e.group == c.expectGroup);
  if (!ok) {
    std::string wanted = expectName(c.expect);
    if (c.expectGroup) wanted += " for group " + *c.expectGroup;
    fail(c.where + ": expected " + wanted + ", got " + e.label);
  }
}

void Player::check(const Command& c) {
  const SentRequest* r = nullptr;
  // Walks from the newest request back, so a repeated id means the latest one sent. Tasks are
  // skipped, even with the same id.
  for (auto it = requests_.rbegin(); it != requests_.rend() && !r; ++it)
    if (!it->task && (!c.id || it->id == *c.id)) r = &*it;
  if (!r) {
    fail(c.where + ": check: the request was not sent");
    return;
  }
  const std::string wanted = AnswerChecker::describe(c.answer);
  // An answer that came late is not stored, so a timed-out request ends up here too and reads "it
  // was not answered".
  if (!r->answer) {
    std::string why = "it was not answered";
    if (r->state == SentRequest::kWaiting)
      why = r->mode == ReplyMode::kWait ? "it is not answered yet"
                                        : "it is not answered yet (wait first)";
    fail(c.where + ": " + r->label + ": expected " + wanted + ", " + why);
    return;
  }
  std::vector<std::string> differences =
      AnswerChecker::differences(c.answer, *r->answer);
  for (const std::string& d : differences)
    fail(c.where + ": " + r->label + ": " + d);
  if (differences.empty())
    printer_->checkPassed(c.where, r->id, r->answer->group, wanted);
}

// The caller's condition is tested before the stop signal and the connection, so a wait that is
// already satisfied reads nothing. An abort ends the loop whatever the condition says.
void Player::readUntil(const Deadline& deadline,
                       const std::function<bool()>& done) {
  while (!aborted_ && !done()) {
    if (StopSignal::requested()) {
      aborted_ = true;
      fail("interrupted by a signal");
      break;
    }
    if (peerClosed_ || !connection_->isOpen()) {
      // Nothing can arrive any more; only time passes.
      if (deadline.expired()) break;
      // Keeps timed commands at their length: a sleep of 3 s still takes 3 s after the provider
      // has closed. Waits for answers end through their own condition instead.
      pauseSlice(deadline);
      continue;
    }
    if (!readOne(deadline)) break;
  }
  // Expiry runs only after the loop, which is why matchAnswer tests the deadline itself for
  // answers read inside it.
  expireRequests();
}

void Player::pump(const Deadline& deadline, const std::function<bool()>& done) {
  readUntil(deadline, done);
  showArrived();
  expireRequests();
}

// False means only that the time ran out. An interrupt or an error returns true, so loops around
// this call must test the stop signal and aborted_ themselves.
bool Player::readOne(const Deadline& deadline) {
  std::string text, error;
  switch (connection_->read(deadline, &text, &error)) {
    case Connection::ReadResult::kMessage:
      handle(text);
      return true;
    case Connection::ReadResult::kClosed:
      onPeerClosed();
      return true;
    case Connection::ReadResult::kInterrupted:
      return true;  // the caller's check of the stop signal reports it
    case Connection::ReadResult::kError:
      aborted_ = true;
      fail("connection: " + error);
      connection_->close();
      return true;
    case Connection::ReadResult::kTimeout:
      break;
  }
  return false;
}

// The stop signal belongs in the condition: readOne returns true on an interrupt, so the loop
// could otherwise keep turning. The signal is left for readUntil to report.
void Player::showArrived() {
  const Deadline now = Deadline::after(0);
  while (!aborted_ && !peerClosed_ && connection_->isOpen() &&
         !StopSignal::requested() && readOne(now)) {
  }
}

// Repeats windows of 0.2 s until one passes in which handled_ does not change. A single message at
// 0.1 s makes the first window count as busy; the second, up to 0.4 s, is quiet and ends it. The
// limit stops a provider that keeps sending from holding this up.
void Player::settle() {
  const Deadline limit = Deadline::after(std::min(timeout_, kSettleMaxSeconds));
  size_t seen;
  do {
    seen = handled_;
    pump(Deadline::earlier(limit, Deadline::after(kQuietSeconds)),
         [] { return false; });
  } while (handled_ != seen && !aborted_ && canSend() && !limit.expired());
}

// Decides what an answer means in three passes: a waiting request takes it first, then a timed-out
// one whose late answer has not been seen, and after that any request with the id makes it a
// duplicate. Two requests with id 7 thus take two answers, the oldest first, and a third is a
// duplicate. A task and a request may share an id without being confused.
Match Player::matchAnswer(const ProviderMessage& m) {
  if (!m.id) return Match::kUnknownId;
  bool task = m.type == MessageType::kTaskResult;
  auto same = [&](const SentRequest& r) {
    return r.id == *m.id && r.task == task;
  };
  for (SentRequest& r : requests_) {
    if (!same(r) || r.state != SentRequest::kWaiting) continue;
    // The deadline can pass before readUntil expires the request. It is then expired and reported
    // here first, and the answer counts as late rather than as an answer.
    if (r.mode != ReplyMode::kNoReply && r.deadline.expired()) {
      expireRequests();
      r.lateSeen = true;
      return Match::kLate;
    }
    // A no-reply request is marked as well, so that a second answer to it is a duplicate.
    r.state = SentRequest::kAnswered;
    if (r.mode != ReplyMode::kNoReply) summary_->answered++;
    if (r.keepAnswer) r.answer = m;
    return Match::kAnswer;
  }
  for (SentRequest& r : requests_)
    if (same(r) && r.state == SentRequest::kTimedOut && !r.lateSeen) {
      r.lateSeen = true;
      return Match::kLate;
    }
  for (const SentRequest& r : requests_)
    if (same(r)) return Match::kDuplicate;
  return Match::kUnknownId;
}

// Decodes one message and routes it. A registration as the first message is shown and goes no
// further; another first message is treated like any later one, and awaitRegistration reports it.
void Player::handle(const std::string& text) {
  handled_++;
  ProviderMessage m = ProviderMessage::decode(text);
  if (!firstSeen_) {
    firstSeen_ = true;
    if (m.type == MessageType::kRegister) {
      registered_ = true;
      for (const RegisteredGroup& g : m.groups)
        registeredGroups_.insert(g.name);
      printer_->received(m, Match::kNone);
      return;
    }
  }
  Match match = Match::kNone;
  bool toInbox = true;
  bool fault = false;
  switch (m.type) {
    case MessageType::kResponse:
    case MessageType::kTaskResult:
      // Answers to a bench are counted there, not shown one by one.
      if (m.type == MessageType::kResponse) match = matchBench(m);
      // Other bench results, such as a duplicate, go on to be shown; kNone leaves the id to the
      // scenario's requests.
      if (match == Match::kAnswer) return;
      if (match == Match::kNone) match = matchAnswer(m);
      // Answers that fit a request, late ones included, stay out of the inbox and are only
      // remembered, so that a failing expect can mention them.
      toInbox = fault =
          match == Match::kDuplicate || match == Match::kUnknownId;
      if (!toInbox) {
        answerSinceOpen_ = entryLabel(m, match);
        answerTypeSinceOpen_ = m.type;
      }
      break;
    case MessageType::kRequest:
      // The request also goes to the inbox, so an expect can take it and a respond can still
      // answer it.
      respondQueue_.add(m);
      break;
    case MessageType::kUnknown:
    case MessageType::kMalformed:
      fault = true;
      break;
    default:
      break;
  }
  printer_->received(m, match);
  if (toInbox)
    inbox_.add(
        Inbox::Entry{false, fault, m.type, m.group, entryLabel(m, match)});
}

// Settles what the close decides at once. The first test keeps the failures and counts below from
// being made twice.
void Player::onPeerClosed() {
  if (peerClosed_) return;
  peerClosed_ = true;
  size_t partial = connection_->pendingBytes();
  printer_->closed(partial);
  if (partial)
    fail("provider closed the connection in the middle of a message");
  // A close counts as a fault unless a shutdown was sent or the agent closed first.
  bool expected = shutdownSent_ || agentClosed_;
  closeLetGo_ = !inbox_.add(
      Inbox::Entry{true, !expected, MessageType::kMalformed, std::nullopt,
                   "the provider closing the connection"});
  // No answer can come any more, so waiting requests fail now instead of at their deadlines.
  // Leaving kWaiting also keeps expireRequests from reporting them again.
  for (SentRequest& r : requests_) {
    if (r.state != SentRequest::kWaiting || r.mode == ReplyMode::kNoReply)
      continue;
    r.state = SentRequest::kTimedOut;
    summary_->unanswered++;
    fail(r.label + " not answered: the provider closed the connection");
  }
}

// Leaving kWaiting makes each overdue request fail only once, so this may be called as often as
// needed. No-reply requests never expire.
void Player::expireRequests() {
  for (SentRequest& r : requests_) {
    if (r.state != SentRequest::kWaiting || r.mode == ReplyMode::kNoReply ||
        !r.deadline.expired())
      continue;
    r.state = SentRequest::kTimedOut;
    summary_->unanswered++;
    fail(r.label + " not answered within " + formatSeconds(r.seconds));
  }
}

// Ends the session in a fixed order: answers still due, shutdown, the provider's close, then the
// faults. The faults come last because messages handled during the earlier steps can add to them.
void Player::finish() {
  // No expect is left to take anything.
  inbox_.setRoom(0);
  if (!aborted_) {
    std::vector<size_t> due;
    for (size_t i = 0; i < requests_.size(); i++)
      if (requests_[i].state == SentRequest::kWaiting &&
          requests_[i].mode == ReplyMode::kNoWait)
        due.push_back(i);
    waitFor(due);
  }
  if (!aborted_ && canSend() && !shutdownSent_) {
    settle();
    // Asked again because the provider may have closed while settle was reading.
    if (!aborted_ && canSend()) {
      Command shutdown;
      shutdown.kind = CommandKind::kShutdown;
      shutdown.where = "end of scenario";
      sendCommand(shutdown, true);
    }
  }
  // Skipped when the connection is already closed from either side. The wait uses the current
  // default timeout, which a timeout command may have changed.
  if (!aborted_ && canSend()) {
    pump(Deadline::after(timeout_), [this] { return peerClosed_; });
    if (!peerClosed_ && !aborted_)
      fail("provider did not close the connection within " +
           formatSeconds(timeout_) + " after shutdown");
  }
  for (const Inbox::Entry& e : inbox_.faults()) {
    if (e.close)
      fail("provider closed the connection before the scenario ended");
    else
      fail("unexpected " + e.label);
  }
  // These faults are known only by number, so one failure gives their count.
  if (inbox_.unnamedFaults() > 0)
    fail(std::to_string(inbox_.unnamedFaults()) +
         " more unexpected messages, not listed");
  connection_->close();
}
