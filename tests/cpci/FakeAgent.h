// Test doubles for the provider client interface: a loopback peer that plays
// the agent, a fixture that opens the library's one connection to it and
// leaves the module state as it found it, and a capture of trace records.
#ifndef CPCI_TESTS_CPCI_FAKEAGENT_H_
#define CPCI_TESTS_CPCI_FAKEAGENT_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpci/cpci.h"

// Listens on 127.0.0.1 at a port the system picks and serves one provider
// connection: reads the provider's messages line by line and sends lines.
// Every wait is bounded, so a provider that stays silent fails the test
// instead of hanging it.
class FakeAgent {
 public:
  FakeAgent();
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  int port() const { return port_; }
  // Accepts the provider's connection (already queued by its connect).
  bool accept();
  // Sends `text` followed by a newline.
  void send(const std::string& text);
  // The next message of the provider with its newline, or "" after the
  // timeout or at the end of the stream.
  std::string readMessage(int timeoutMs = 10000);
  // Whether the provider sent anything within `timeoutMs`.
  bool hasMessage(int timeoutMs);
  // Whether the provider closed the connection within `timeoutMs` (what it
  // sent before is dropped).
  bool closedByPeer(int timeoutMs);
  // Ends the connection; with `reset`, so that the provider's next send
  // fails at once.
  void disconnect(bool reset);

 private:
  int listenFd_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::string pending_;
};

// Captures trace records of the given classes in a file of its own while it
// lives, and restores the default classes and destination afterwards.
class TraceCapture {
 public:
  explicit TraceCapture(const char* classes);
  ~TraceCapture();
  std::string text() const;
  bool contains(const std::string& needle) const {
    return text().find(needle) != std::string::npos;
  }

 private:
  std::string path_;
};

// Puts the library's module state back to how a process starts, so that
// every test begins with no connection, no port and a single-threaded
// provider.
void resetModuleState();

// A provider connected to a FakeAgent. Each test starts with the connection
// open (not yet registered) and ends with it closed.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Registers `groups` (version 1; handle: the name's index in handles_)
  // and completes the registration; returns the registration message.
  std::string registerGroups(const std::vector<std::string>& groups);
  // The handle given to the i-th registered group.
  const void* handle(int i) const { return &handles_[i]; }
  // Sends a data request for `group` with id `id` and waits for it.
  std::string collectData(const std::string& group, const std::string& id);

  FakeAgent agent_;
  int handles_[8] = {};
};

#endif  // CPCI_TESTS_CPCI_FAKEAGENT_H_
