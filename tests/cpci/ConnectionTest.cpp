// Opening, registering and closing the agent connection: the state machine,
// the port lookup and the registration message.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FakeAgent.h"
#include "cpci/CPCIInternal.h"
#include "platform/BaseServices.h"
#include "platform/Trace.h"
#include "transport/ClientSocket.h"

namespace {

// No connection yet: every test starts and ends with the module state of a
// fresh process and CP_PORT unset.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("CP_PORT");
    resetModuleState();
  }
  void TearDown() override {
    unsetenv("CP_PORT");
    resetModuleState();
  }
  FakeAgent agent_;
};

std::vector<int> sleeps;
void recordSleep(int seconds) { sleeps.push_back(seconds); }

// A port that refuses connections: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

TEST_F(ConnectionTest, OpenWithoutAnyPortFailsAndChangesNothing) {
  TraceCapture trace("none");
  EXPECT_EQ(-1, cp_OpenConnection());
  EXPECT_EQ(CLOSED_STATE, cpci::state);
  EXPECT_EQ(nullptr, cpci::clientSocket);
  EXPECT_EQ(nullptr, cpci::agHash);
  EXPECT_TRUE(trace.contains("CP_PORT not found in the environment"));
}

TEST_F(ConnectionTest, OpenWithPropertiesLackingThePortFails) {
  TraceCapture trace("none");
  char a[] = "A=1";
  char threaded[] = "CP_MULTITHREADED=1";
  char* properties[] = {a, threaded};
  EXPECT_EQ(-1, cp_OpenConnectionWithProperties(properties, 2));
  EXPECT_TRUE(trace.contains("CP_PORT not found in the proerties list"));
  // The threading property is only looked at once the port is known.
  EXPECT_FALSE(cpci::multiThreaded);
}

TEST_F(ConnectionTest, PortComesFromTheFirstMatchingProperty) {
  std::string good = "CP_PORT=" + std::to_string(agent_.port());
  std::string other = "CP_PORT=1";
  char a[] = "A=1";
  char lower[] = "cp_port=2";
  char* properties[] = {a, lower, &good[0], &other[0]};
  EXPECT_EQ(0, cp_OpenConnectionWithProperties(properties, 4));
  EXPECT_EQ(agent_.port(), cpci::port);
  EXPECT_EQ(OPEN_SOCKET_STATE, cpci::state);
  EXPECT_TRUE(agent_.accept());
}

TEST_F(ConnectionTest, AnyMultiThreadedValueMakesTheProviderMultiThreaded) {
  TraceCapture trace("none");  // the record is written whatever the classes
  std::string port = "CP_PORT=" + std::to_string(agent_.port());
  char empty[] = "CP_MULTITHREADED=";
  char* properties[] = {&port[0], empty};
  EXPECT_EQ(0, cp_OpenConnectionWithProperties(properties, 2));
  EXPECT_TRUE(cpci::multiThreaded);
  EXPECT_TRUE(trace.contains("Custom provider is multiThreaded."));
  // Never reset by a later open without the property.
  EXPECT_EQ(0, cp_OpenConnection());
  EXPECT_TRUE(cpci::multiThreaded);
}

TEST_F(ConnectionTest, EnvironmentPortWinsOverProperties) {
  setenv("CP_PORT", std::to_string(agent_.port()).c_str(), 1);
  char other[] = "CP_PORT=1";
  char* properties[] = {other};
  EXPECT_EQ(0, cp_OpenConnectionWithProperties(properties, 1));
  EXPECT_EQ(agent_.port(), cpci::port);
}

TEST_F(ConnectionTest, SetPortSkipsEnvironmentAndProperties) {
  setenv("CP_PORT", "1", 1);
  cp_setPort(agent_.port());
  char other[] = "CP_PORT=2";
  char* properties[] = {other};
  EXPECT_EQ(0, cp_OpenConnectionWithProperties(properties, 1));
  EXPECT_EQ(agent_.port(), cpci::port);
}

TEST_F(ConnectionTest, PortThatIsNotAPortIsRefusedAsIfMissing) {
  // Read loosely, these became port 0 or a port out of range, and the open
  // retried it; the hook keeps such a run short.
  sleeps.clear();
  SVC_sleepHook = recordSleep;
  const char* values[] = {"abc", "",      "0",
                          "-1",  "70000", "65536",
                          "12x", "6014 ", "99999999999999999999"};
  for (const char* value : values) {
    TraceCapture trace("none");  // written whatever the classes
    setenv("CP_PORT", value, 1);
    EXPECT_EQ(-1, cp_OpenConnection()) << value;
    EXPECT_TRUE(trace.contains(std::string("CP_PORT value \"") + value +
                               "\" in the environment is not a port (1 to "
                               "65535)"))
        << trace.text();
    unsetenv("CP_PORT");
    std::string property = std::string("CP_PORT=") + value;
    char* properties[] = {&property[0]};
    EXPECT_EQ(-1, cp_OpenConnectionWithProperties(properties, 1)) << value;
    EXPECT_TRUE(trace.contains(std::string("CP_PORT value \"") + value +
                               "\" in the properties list is not a port (1 "
                               "to 65535)"))
        << trace.text();
    EXPECT_EQ(-1, cpci::port);
    EXPECT_EQ(CLOSED_STATE, cpci::state);
    EXPECT_EQ(nullptr, cpci::clientSocket);
  }
  SVC_sleepHook = nullptr;
  EXPECT_TRUE(sleeps.empty()) << "no connection was tried";
  // Leading blanks and a plus sign still name the port.
  setenv("CP_PORT", (" +" + std::to_string(agent_.port())).c_str(), 1);
  EXPECT_EQ(0, cp_OpenConnection());
  EXPECT_EQ(agent_.port(), cpci::port);
  EXPECT_TRUE(agent_.accept());
}

TEST_F(ConnectionTest, RefusedConnectionGivesMinusTwoAfterFourAttempts) {
  RefusingPort refusing;
  sleeps.clear();
  SVC_sleepHook = recordSleep;
  cp_setPort(refusing.port());
  int result = cp_OpenConnection();
  SVC_sleepHook = nullptr;
  EXPECT_EQ(-2, result);
  EXPECT_EQ(CLOSED_STATE, cpci::state);
  EXPECT_EQ((std::vector<int>{2, 4, 8, 16}), sleeps);
  // Nothing can be registered on a failed connection.
  int h = 0;
  EXPECT_EQ(-4, cp_RegisterAttrGroup("Epoch", 1, &h));
}

TEST_F(ConnectionTest, InitialBufferSizeComesFromTheAgentEnvironment) {
  cp_setPort(agent_.port());
  // The agent environment cannot be unset again: the case of the missing
  // variable is only seen until a test has set it in this process.
  if (SVC_GetEnv("CDP_CPCI_INITIAL_SIZE", nullptr) == nullptr) {
    cpci::initial_string_size = 5000;
    ASSERT_EQ(0, cp_OpenConnection());
    EXPECT_EQ(5000, cpci::initial_string_size);  // missing: kept
  }

  SVC_PutEnv(strdup("CDP_CPCI_INITIAL_SIZE=100"));
  ASSERT_EQ(0, cp_OpenConnection());
  EXPECT_EQ(256, cpci::initial_string_size);  // raised to the floor

  SVC_PutEnv(strdup("CDP_CPCI_INITIAL_SIZE=8192"));
  ASSERT_EQ(0, cp_OpenConnection());
  EXPECT_EQ(8192, cpci::initial_string_size);
  SVC_PutEnv(strdup("CDP_CPCI_INITIAL_SIZE=4096"));
}

TEST_F(ConnectionTest, CloseIsHarmlessWhenNothingIsOpen) {
  EXPECT_EQ(0, cp_CloseConnection());
  EXPECT_EQ(0, cp_CloseConnection());
  EXPECT_EQ(CLOSED_STATE, cpci::state);
}

TEST_F(ConnectionTest, OperationsRefuseTheWrongState) {
  TraceCapture trace("error");
  int h = 0;
  const char* values[] = {"1"};
  cp_Request* request = nullptr;

  // Closed: everything refuses.
  EXPECT_EQ(-4, cp_RegisterAttrGroup("Epoch", 1, &h));
  EXPECT_TRUE(trace.contains(
      "Called with illegal state.  Expected 1 (OPEN_SOCKET_STATE), got 3."));
  EXPECT_EQ(-4, cp_RegistrationComplete());
  EXPECT_EQ(-4, cp_WaitForRequest(&request));
  ASSERT_NE(nullptr, request);
  EXPECT_EQ(CP_SHUTDOWN, request->type);
  EXPECT_EQ(nullptr, request->requestId);
  cp_FreeRequest(request);

  // Open, not registered: the request and response side still refuses.
  cp_setPort(agent_.port());
  ASSERT_EQ(0, cp_OpenConnection());
  ASSERT_TRUE(agent_.accept());
  EXPECT_EQ(-4, cp_SetAttributeValues(values, 1, "1"));
  EXPECT_TRUE(trace.contains(
      "Called with illegal state.  Expected 2 (REG_COMPLETE_STATE), got 1."));
  EXPECT_EQ(-4, cp_SendData("1"));
  EXPECT_EQ(-4, cp_SendError(1, "1"));
  EXPECT_EQ(-4, cp_SendRequest("Epoch"));
  EXPECT_EQ(-4, cp_SendSubnodeRequest("Epoch", "n"));
  EXPECT_EQ(-4, cp_SendEventData(values, 1, &h));
  EXPECT_EQ(-4, cp_SendEventError(1, &h));
  EXPECT_EQ(-4, cp_SendSubnodeEventError(1, &h, "n"));
  EXPECT_EQ(-4, cp_WaitForRequest(&request));
  cp_FreeRequest(request);
  std::string before = trace.text();
  EXPECT_EQ(-4, cp_SendTaskRC(0, "1"));
  EXPECT_EQ(-4, cp_SendTaskRCWithOutput(0, "1", nullptr, 0, values, 1));
  EXPECT_EQ(before, trace.text());  // the task result writes no record

  // Registered: registration refuses.
  ASSERT_EQ(0, cp_RegisterAttrGroup("Epoch", 1, &h));
  ASSERT_EQ(0, cp_RegistrationComplete());
  EXPECT_EQ(-4, cp_RegisterAttrGroup("Other", 1, &h));
  EXPECT_TRUE(trace.contains(
      "Called with illegal state.  Expected 1 (OPEN_SOCKET_STATE), got 2."));
  EXPECT_EQ(-4, cp_RegistrationComplete());
  EXPECT_EQ(REG_COMPLETE_STATE, cpci::state);
  EXPECT_FALSE(agent_.readMessage().empty());
  EXPECT_FALSE(agent_.hasMessage(50));  // the refused second registration
}

// Registration messages, byte for byte.
struct RegistrationCase {
  std::vector<std::pair<std::string, int>> groups;
  bool threaded;
  const char* expected;
};

TEST_F(ConnectionTest, RegistrationMessages) {
  const RegistrationCase cases[] = {
      {{},
       false,
       "<cpciRegister ver=\"6\"><attrGroupList></attrGroupList>"
       "</cpciRegister>\n"},
      {{{"Epoch", 1}},
       false,
       "<cpciRegister ver=\"6\"><attrGroupList><attrGroup name=\"Epoch\" "
       "ver=\"1\"/></attrGroupList></cpciRegister>\n"},
      {{{"Epoch", 1}},
       true,
       "<cpciRegister ver=\"6\" threaded=\"1\"><attrGroupList><attrGroup "
       "name=\"Epoch\" ver=\"1\"/></attrGroupList></cpciRegister>\n"},
      // A name registered again is listed once, with the later version.
      {{{"Epoch", 1}, {"Epoch", -3}},
       false,
       "<cpciRegister ver=\"6\"><attrGroupList><attrGroup name=\"Epoch\" "
       "ver=\"-3\"/></attrGroupList></cpciRegister>\n"},
      // Epoch and G17 share a chain of the registry, where the newer comes
      // first. A name registered again keeps its place there.
      {{{"Epoch", 1}, {"G17", 1}},
       false,
       "<cpciRegister ver=\"6\"><attrGroupList><attrGroup name=\"G17\" "
       "ver=\"1\"/><attrGroup name=\"Epoch\" ver=\"1\"/></attrGroupList>"
       "</cpciRegister>\n"},
      {{{"Epoch", 1}, {"G17", 1}, {"Epoch", 2}},
       false,
       "<cpciRegister ver=\"6\"><attrGroupList><attrGroup name=\"G17\" "
       "ver=\"1\"/><attrGroup name=\"Epoch\" ver=\"2\"/></attrGroupList>"
       "</cpciRegister>\n"},
      // Names go out as they are.
      {{{"a'b c/\xc3\xa9", 2}},
       false,
       "<cpciRegister ver=\"6\"><attrGroupList><attrGroup "
       "name=\"a'b c/\xc3\xa9\" ver=\"2\"/></attrGroupList></cpciRegister>\n"},
  };
  int h = 0;
  for (const RegistrationCase& c : cases) {
    resetModuleState();
    cp_setPort(agent_.port());
    std::string threaded = "CP_MULTITHREADED=0";
    char* properties[] = {&threaded[0]};
    ASSERT_EQ(0, cp_OpenConnectionWithProperties(
                     c.threaded ? properties : nullptr, c.threaded ? 1 : 0));
    ASSERT_TRUE(agent_.accept());
    for (const auto& g : c.groups)
      ASSERT_EQ(0, cp_RegisterAttrGroup(g.first.c_str(), g.second, &h));
    EXPECT_EQ(0, cp_RegistrationComplete());
    EXPECT_EQ(c.expected, agent_.readMessage());
  }
}

TEST_F(ConnectionTest, NamesThatWouldBreakTheRegistrationAreRefused) {
  TraceCapture trace("error");
  cp_setPort(agent_.port());
  ASSERT_EQ(0, cp_OpenConnection());
  ASSERT_TRUE(agent_.accept());
  int h = 0;
  struct Case {
    const char* name;
    const char* quoted;  // as the record shows it
  };
  const Case cases[] = {
      {"a\"b", "a\"b"},
      {"<Epoch>", "<Epoch>"},
      {"a&b", "a&b"},
      {"tab\there", "tab\\x09here"},
      {"line\nbreak", "line\\x0abreak"},
      {"del\x7f", "del\\x7f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(-4, cp_RegisterAttrGroup(c.name, 1, &h)) << c.quoted;
    EXPECT_TRUE(trace.contains(std::string("Attribute group name \"") +
                               c.quoted +
                               "\" refused: it holds \", <, >, & or a "
                               "control character."))
        << trace.text();
  }
  EXPECT_EQ(-4, cp_RegisterAttrGroup(nullptr, 1, &h));
  EXPECT_TRUE(trace.contains("Attribute group name is NULL."));
  EXPECT_FALSE(trace.contains("strdup failed"));
  // Nothing refused was registered: the agent gets a well-formed message.
  ASSERT_EQ(0, cp_RegisterAttrGroup("Epoch", 1, &h));
  ASSERT_EQ(0, cp_RegistrationComplete());
  EXPECT_EQ(
      "<cpciRegister ver=\"6\"><attrGroupList><attrGroup name=\"Epoch\" "
      "ver=\"1\"/></attrGroupList></cpciRegister>\n",
      agent_.readMessage());
}

TEST_F(ConnectionTest, RegistrationWrittenToAGoneAgentStillCompletes) {
  cp_setPort(agent_.port());
  ASSERT_EQ(0, cp_OpenConnection());
  ASSERT_TRUE(agent_.accept());
  agent_.disconnect(true);
  // Wait until the reset has reached the provider's socket.
  pollfd p{cpci::clientSocket->socketHandle, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 10000));
  int h = 0;
  ASSERT_EQ(0, cp_RegisterAttrGroup("Epoch", 1, &h));
  EXPECT_EQ(-5, cp_RegistrationComplete());
  EXPECT_EQ(REG_COMPLETE_STATE, cpci::state);
  cp_Request* request = nullptr;
  EXPECT_EQ(0, cp_WaitForRequest(&request));
  EXPECT_EQ(CP_SHUTDOWN, request->type);
  cp_FreeRequest(request);
  EXPECT_EQ(-5, cp_SendRequest("Epoch"));
}

TEST_F(ConnectionTest, SecondOpenDropsTheFirstConnection) {
  cp_setPort(agent_.port());
  ASSERT_EQ(0, cp_OpenConnection());
  ASSERT_TRUE(agent_.accept());
  int h = 0;
  ASSERT_EQ(0, cp_RegisterAttrGroup("Epoch", 1, &h));
  ASSERT_EQ(0, cp_RegistrationComplete());
  agent_.readMessage();
  agent_.send(
      "<dataRequest id=\"5\"><attrGroup name=\"Epoch\"/></dataRequest>");
  cp_Request* request = nullptr;
  ASSERT_EQ(0, cp_WaitForRequest(&request));
  cp_FreeRequest(request);

  ASSERT_EQ(0, cp_OpenConnection());
  EXPECT_TRUE(agent_.closedByPeer(5000));  // the old link was closed
  ASSERT_TRUE(agent_.accept());
  EXPECT_EQ(OPEN_SOCKET_STATE, cpci::state);
  ASSERT_EQ(0, cp_RegistrationComplete());
  EXPECT_EQ(
      "<cpciRegister ver=\"6\"><attrGroupList></attrGroupList>"
      "</cpciRegister>\n",
      agent_.readMessage());
  EXPECT_EQ(-9, cp_SendData("5"));  // no longer outstanding
}

TEST_F(ConnectionTest, OpenWithoutPortKeepsTheCurrentConnection) {
  setenv("CP_PORT", std::to_string(agent_.port()).c_str(), 1);
  ASSERT_EQ(0, cp_OpenConnection());
  ASSERT_TRUE(agent_.accept());
  ASSERT_EQ(0, cp_RegistrationComplete());
  agent_.readMessage();
  unsetenv("CP_PORT");
  cp_setPort(-1);
  EXPECT_EQ(-1, cp_OpenConnection());
  EXPECT_EQ(REG_COMPLETE_STATE, cpci::state);
  EXPECT_EQ(268435456, cp_SendRequest("Epoch"));
  EXPECT_FALSE(agent_.readMessage().empty());
}

// A provider started with standard error closed: the agent socket must not
// take descriptor 2, where records meant for standard error would reach the
// agent in the middle of its messages.
TEST_F(ConnectionTest, AgentSocketNeverTakesStandardError) {
  FakeAgent agent;
  cp_setPort(agent.port());
  ASSERT_TRUE(TRC_SetFile(nullptr));  // records to standard error
  int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
  ASSERT_GE(saved, 0);
  close(STDERR_FILENO);
  int opened = cp_OpenConnection();
  int socketFd =
      cpci::clientSocket != nullptr ? cpci::clientSocket->socketHandle : -1;
  int handle = 0;
  cp_RegisterAttrGroup("Epoch", 1, &handle);
  cp_SendError(1, "7");  // wrong state: an error record to standard error
  cp_RegistrationComplete();
  // Put back before anything can fail, or the test's output goes astray;
  // a socket that took the number keeps it until the close.
  if (socketFd != STDERR_FILENO) dup2(saved, STDERR_FILENO);
  bool accepted = agent.accept();
  std::string registration = agent.readMessage();
  cp_CloseConnection();
  if (socketFd == STDERR_FILENO) dup2(saved, STDERR_FILENO);
  close(saved);
  ASSERT_EQ(0, opened);
  ASSERT_TRUE(accepted);
  EXPECT_GT(socketFd, STDERR_FILENO);
  EXPECT_EQ(0u, registration.find("<cpciRegister")) << registration;
}

}  // namespace
