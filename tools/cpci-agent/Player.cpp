#include "Player.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "MessageWriter.h"
#include "StopSignal.h"

namespace {

std::string formatSeconds(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", seconds);
  return buf;
}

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

}  // namespace

Player::Player(Connection* connection, Printer* printer, Summary* summary,
               double timeout)
    : connection_(connection),
      printer_(printer),
      summary_(summary),
      timeout_(timeout) {}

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
  pump(Deadline::after(timeout_), [this] { return firstSeen_ || peerClosed_; });
  if (registered_) return true;
  if (aborted_) return false;
  if (firstSeen_)
    fail("the provider's first message is not a registration");
  else if (peerClosed_)
    fail("provider closed the connection without registering");
  else
    fail("no registration within " + formatSeconds(timeout_));
  return false;
}

void Player::run(const std::vector<Command>& commands) {
  for (const Command& c : commands)
    if (aborted_ || !execute(c)) break;
}

bool Player::execute(const Command& c) {
  switch (c.kind) {
    case CommandKind::kTimeout:
      timeout_ = c.seconds;
      return true;
    case CommandKind::kSleep:
      pump(Deadline::after(c.seconds), [] { return false; });
      return !aborted_;
    case CommandKind::kWait:
      waitCommand(c);
      return !aborted_;
    case CommandKind::kExpect:
      expect(c);
      return !aborted_;
    case CommandKind::kBench:
      bench(c);
      return !aborted_;
    default:
      return sendCommand(c, false);
  }
}

bool Player::resolveRespond(Command* c) {
  auto pick = providerRequests_.begin();
  if (c->id) {
    while (pick != providerRequests_.end() && pick->id != c->id) ++pick;
  } else if (pick == providerRequests_.end()) {
    fail(c->where + ": respond: no data request of the provider is waiting");
    return false;
  }
  if (pick == providerRequests_.end()) {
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
  providerRequests_.erase(pick);
  return true;
}

void Player::noteUnregistered(const std::string& group) {
  if (registered_ && !registeredGroups_.count(group))
    printer_->note("group " + group + " was not registered by the provider");
}

bool Player::sendCommand(const Command& c, bool implicit) {
  // What arrived before this command is shown before it; before the
  // provider is told to go, it may also finish what it is sending.
  if (!implicit && canSend()) {
    if (c.kind == CommandKind::kShutdown || c.kind == CommandKind::kClose)
      settle();
    else
      showArrived();
  }
  if (!canSend()) {
    fail(c.where + ": cannot send: the connection is closed");
    return false;
  }
  Command out = c;
  if (c.kind == CommandKind::kRespond && !resolveRespond(&out)) return true;
  if (c.kind == CommandKind::kClose) {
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
  if (c.kind == CommandKind::kRaw && (c.text.empty() || c.text.back() != '>'))
    printer_->note(
        "the raw text does not end with '>': the provider will join it to "
        "the next message");
  if (c.kind == CommandKind::kShutdown) shutdownSent_ = true;
  if (c.kind == CommandKind::kStarted || c.kind == CommandKind::kStopped ||
      c.kind == CommandKind::kRequest)
    noteUnregistered(c.group);
  if (c.kind != CommandKind::kRequest && c.kind != CommandKind::kTask)
    return true;

  bool task = c.kind == CommandKind::kTask;
  double seconds = secondsFor(c);
  requests_.push_back(SentRequest{*out.id, task,
                                  (task ? "task " : "request ") + *out.id +
                                      " (" + (task ? out.command : out.group) +
                                      ")",
                                  c.reply, seconds, Deadline::after(seconds),
                                  SentRequest::kWaiting, false});
  if (c.reply != ReplyMode::kNoReply) summary_->requests++;
  if (c.reply == ReplyMode::kWait) waitFor({requests_.size() - 1});
  return true;
}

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
        run.stopSending();
        break;
      }
      run.markSent(Clock::now());
    }
    if (run.waiting() == 0 || peerClosed_ || !connection_->isOpen()) break;
    Clock::time_point now = Clock::now();
    Clock::time_point until =
        std::min(run.nextDeadline(), now + kProgressEvery);
    long long settled = run.settled();
    pump(Deadline::after(std::chrono::duration<double>(until - now).count()),
         [&] {
           return run.settled() != settled || peerClosed_ ||
                  !connection_->isOpen();
         });
    now = Clock::now();
    run.expire(now);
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
  if (result.unanswered > 0 && !aborted_)
    fail("bench " + c.group + ": " + std::to_string(result.unanswered) +
         " of " + std::to_string(result.requests) + " requests not answered" +
         (peerClosed_ || !connection_->isOpen()
              ? ": the provider closed the connection"
              : " within " + formatSeconds(seconds)));
}

Match Player::matchBench(const ProviderMessage& m) {
  if (!m.id) return Match::kNone;
  BenchRun::Clock::time_point now = BenchRun::Clock::now();
  for (auto it = benches_.rbegin(); it != benches_.rend(); ++it) {
    Match match = (*it)->match(*m.id, m.rc.has_value(), now);
    if (match != Match::kNone) return match;
  }
  return Match::kNone;
}

void Player::waitFor(const std::vector<size_t>& indexes) {
  for (size_t i : indexes)
    pump(requests_[i].deadline, [this, i] {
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
  pump(Deadline::after(seconds), [this] { return !inbox_.empty(); });
  if (inbox_.empty()) {
    if (c.expect != ExpectKind::kNothing && !aborted_)
      fail(c.where + ": expected " + expectName(c.expect) +
           ", nothing came within " + formatSeconds(seconds));
    return;
  }
  InboxEntry e = inbox_.front();
  inbox_.pop_front();
  bool ok;
  if (e.close)
    ok = c.expect == ExpectKind::kClose;
  else if (c.expect == ExpectKind::kAny)
    ok = true;
  else if (c.expect == ExpectKind::kClose || c.expect == ExpectKind::kNothing)
    ok = false;
  else
    ok = e.message.type == typeFor(c.expect) &&
         (!c.expectGroup || e.message.group == c.expectGroup);
  if (!ok) {
    std::string wanted = expectName(c.expect);
    if (c.expectGroup) wanted += " for group " + *c.expectGroup;
    fail(c.where + ": expected " + wanted + ", got " + e.label);
  }
}

void Player::pump(const Deadline& deadline, const std::function<bool()>& done) {
  while (!aborted_ && !done()) {
    if (StopSignal::requested()) {
      aborted_ = true;
      fail("interrupted by a signal");
      break;
    }
    if (peerClosed_ || !connection_->isOpen()) {
      // Nothing can arrive any more; only time passes.
      if (deadline.expired()) break;
      pauseSlice(deadline);
      continue;
    }
    if (!readOne(deadline)) {
      expireRequests();
      return;
    }
  }
  showArrived();
  expireRequests();
}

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

void Player::showArrived() {
  const Deadline now = Deadline::after(0);
  while (!aborted_ && !peerClosed_ && connection_->isOpen() &&
         !StopSignal::requested() && readOne(now)) {
  }
}

void Player::settle() {
  const Deadline limit = Deadline::after(std::min(timeout_, kSettleMaxSeconds));
  size_t seen;
  do {
    seen = handled_;
    pump(Deadline::earlier(limit, Deadline::after(kQuietSeconds)),
         [] { return false; });
  } while (handled_ != seen && !aborted_ && canSend() && !limit.expired());
}

Match Player::matchAnswer(const ProviderMessage& m) {
  if (!m.id) return Match::kUnknownId;
  bool task = m.type == MessageType::kTaskResult;
  auto same = [&](const SentRequest& r) {
    return r.id == *m.id && r.task == task;
  };
  for (SentRequest& r : requests_) {
    if (!same(r) || r.state != SentRequest::kWaiting) continue;
    if (r.mode != ReplyMode::kNoReply && r.deadline.expired()) {
      expireRequests();
      r.lateSeen = true;
      return Match::kLate;
    }
    r.state = SentRequest::kAnswered;
    if (r.mode != ReplyMode::kNoReply) summary_->answered++;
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
      if (match == Match::kAnswer) return;
      if (match == Match::kNone) match = matchAnswer(m);
      toInbox = fault =
          match == Match::kDuplicate || match == Match::kUnknownId;
      break;
    case MessageType::kRequest:
      providerRequests_.push_back(m);
      break;
    case MessageType::kUnknown:
    case MessageType::kMalformed:
      fault = true;
      break;
    default:
      break;
  }
  printer_->received(m, match);
  if (toInbox) {
    std::string label = entryLabel(m, match);
    inbox_.push_back(InboxEntry{false, fault, std::move(m), label});
  }
}

void Player::onPeerClosed() {
  if (peerClosed_) return;
  peerClosed_ = true;
  size_t partial = connection_->pendingBytes();
  printer_->closed(partial);
  if (partial)
    fail("provider closed the connection in the middle of a message");
  bool expected = shutdownSent_ || agentClosed_;
  inbox_.push_back(InboxEntry{true, !expected, ProviderMessage(),
                              "the provider closing the connection"});
  for (SentRequest& r : requests_) {
    if (r.state != SentRequest::kWaiting || r.mode == ReplyMode::kNoReply)
      continue;
    r.state = SentRequest::kTimedOut;
    summary_->unanswered++;
    fail(r.label + " not answered: the provider closed the connection");
  }
}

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

void Player::finish() {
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
    if (!aborted_ && canSend()) {
      Command shutdown;
      shutdown.kind = CommandKind::kShutdown;
      shutdown.where = "end of scenario";
      sendCommand(shutdown, true);
    }
  }
  if (!aborted_ && canSend()) {
    pump(Deadline::after(timeout_), [this] { return peerClosed_; });
    if (!peerClosed_ && !aborted_)
      fail("provider did not close the connection within " +
           formatSeconds(timeout_) + " after shutdown");
  }
  for (const InboxEntry& e : inbox_) {
    if (!e.fault) continue;
    if (e.close)
      fail("provider closed the connection before the scenario ended");
    else
      fail("unexpected " + e.label);
  }
  inbox_.clear();
  connection_->close();
}
