// What the agent keeps of what a provider sends unasked, and what it lets
// go: the inbox for expect, the provider's requests for respond.
#include "Inbox.h"

#include <gtest/gtest.h>

#include "RespondQueue.h"
#include "ScenarioParser.h"

namespace {

Inbox::Entry event(const std::string& label, bool fault = false) {
  return Inbox::Entry{false, fault, MessageType::kEvent, "E", label};
}

std::vector<std::string> labels(const std::vector<Inbox::Entry>& entries) {
  std::vector<std::string> out;
  for (const Inbox::Entry& e : entries) out.push_back(e.label);
  return out;
}

TEST(InboxTest, KeepsOnlyWhatTheExpectsAheadCanTake) {
  Inbox inbox;
  inbox.add(event("before", true));  // no expect ahead yet
  inbox.setRoom(2);
  inbox.add(event("a"));
  inbox.add(event("b", true));
  inbox.add(event("c", true));  // no room left
  EXPECT_EQ("a", inbox.take().label);
  inbox.setRoom(0);  // the expect after it never came
  EXPECT_TRUE(inbox.empty());
  // Faults let go are listed in the order they came, whenever let go.
  EXPECT_EQ((std::vector<std::string>{"before", "b", "c"}),
            labels(inbox.faults()));
  EXPECT_EQ(0u, inbox.unnamedFaults());
}

TEST(InboxTest, NamesTheFirstFaultsAndCountsTheRestButAlwaysAClose) {
  Inbox inbox;
  const size_t extra = 50;
  for (size_t i = 0; i < Inbox::kNamedFaults + extra; i++)
    inbox.add(event("f" + std::to_string(i), true));
  inbox.add(event("not a fault"));
  inbox.add(Inbox::Entry{true, true, MessageType::kMalformed, {}, "close"});
  std::vector<Inbox::Entry> faults = inbox.faults();
  ASSERT_EQ(Inbox::kNamedFaults + 1, faults.size());
  EXPECT_EQ("f0", faults.front().label);
  EXPECT_EQ("f99", faults[Inbox::kNamedFaults - 1].label);
  EXPECT_TRUE(faults.back().close);
  EXPECT_EQ(extra, inbox.unnamedFaults());
}

ProviderMessage request(const std::string& id) {
  return ProviderMessage::decode("<dataRequest id=\"" + id +
                                 "\"><attrGroup name=\"E\"/></dataRequest>");
}

std::vector<Command> scenario(const std::vector<std::string>& lines) {
  ScenarioParser parser;
  std::vector<Command> out;
  std::string error;
  for (const std::string& l : lines)
    EXPECT_TRUE(parser.parseLine(l, "t", &out, &error)) << error;
  return out;
}

TEST(RespondQueueTest, KeepsTheRequestsTheRespondsAheadCanReach) {
  // Two responds: the oldest two requests can come to the front, and the
  // first two with id 9 can be named.
  RespondQueue queue(scenario({"respond x", "respond id=9 group=E y"}));
  for (const char* id : {"1", "2", "3", "9", "9", "9"}) queue.add(request(id));
  EXPECT_EQ(4u, queue.size()) << "3 and the third 9 cannot be reached";
  EXPECT_EQ("1", *queue.take(std::nullopt)->id);
  EXPECT_EQ("9", *queue.take(std::string("9"))->id);
  queue.add(request("4"));
  EXPECT_EQ(2u, queue.size()) << "no respond is left for 4";

  RespondQueue none(scenario({"request E"}));
  none.add(request("1"));
  EXPECT_EQ(0u, none.size());
  EXPECT_FALSE(none.take(std::nullopt));
}

}  // namespace
