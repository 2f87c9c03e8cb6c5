/*
 * Plays the agent's side of the connection on a loopback socket, captures trace records in a
 * temporary file, and sets the library's module state back between tests. The provider fixture
 * ties these together: it resets the state, points the library at the fake agent's port, opens the
 * connection and only then accepts it, all on one thread. Bytes received beyond one message wait
 * in pending_ for the next read.
 */
#include "FakeAgent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cpci/CPCIInternal.h"
#include "platform/Trace.h"

FakeAgent::FakeAgent() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the system pick a free one; getsockname below reads back which
  // it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(0, bind(listenFd_, reinterpret_cast<sockaddr*>(&address),
                    sizeof address));
  // From here on the kernel completes connections by itself, so a provider can connect before
  // accept() is called on the same thread.
  EXPECT_EQ(0, listen(listenFd_, 4));
  socklen_t length = sizeof address;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

FakeAgent::~FakeAgent() {
  if (fd_ >= 0) close(fd_);
  close(listenFd_);
}

bool FakeAgent::accept() {
  pollfd p{listenFd_, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return false;
  // A new connection replaces the old one, and leftover bytes of the old stream must not run into
  // the new one.
  if (fd_ >= 0) close(fd_);
  pending_.clear();
  fd_ = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd_ < 0) return false;
  // Small messages sent back to back must not wait for acknowledgements.
  int on = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return true;
}

// Loops because a socket may take only part of the text. MSG_NOSIGNAL turns a send to a closed
// peer into an error that fails the test, where SIGPIPE would end the process.
void FakeAgent::send(const std::string& text) {
  std::string line = text + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n =
        ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

// Cuts the stream at ">" plus newline: with "<a/>\n<b" pending it returns "<a/>\n" and keeps "<b"
// for the next call. The timeout applies to each wait for more bytes, not to the whole message.
std::string FakeAgent::readMessage(int timeoutMs) {
  for (;;) {
    size_t end = pending_.find(">\n");
    if (end != std::string::npos) {
      std::string message = pending_.substr(0, end + 2);
      pending_.erase(0, end + 2);
      return message;
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return "";
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return "";
    pending_.append(chunk, static_cast<size_t>(n));
  }
}

bool FakeAgent::hasMessage(int timeoutMs) {
  // Bytes already taken off the socket are invisible to poll, so they are looked at first.
  if (!pending_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1;
}

// Reads and drops data until recv returns 0, the orderly end of the stream. An error such as a
// reset does not count as closed, and the timeout starts again after each chunk.
bool FakeAgent::closedByPeer(int timeoutMs) {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    char chunk[4096];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

void FakeAgent::disconnect(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    // Lingering for zero seconds makes close send a reset instead of the normal end of stream.
    linger hard{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  close(fd_);
  // Keeps the destructor from closing the same descriptor twice.
  fd_ = -1;
}

TraceCapture::TraceCapture(const char* classes) {
  char path[] = "/tmp/cpci_cpci_traceXXXXXX";
  int fd = mkstemp(path);
  // Only the unique name is needed, as the trace opens the file by its path.
  if (fd >= 0) close(fd);
  path_ = path;
  EXPECT_TRUE(TRC_SetFile(path_.c_str()));
  EXPECT_TRUE(TRC_SetClasses(classes));
}

TraceCapture::~TraceCapture() {
  // The trace is turned away from the file before the file is removed.
  TRC_SetClasses("error");
  TRC_SetFile(nullptr);
  unlink(path_.c_str());
}

std::string TraceCapture::text() const {
  std::ifstream in(path_);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Closes first, ignoring the result, since there may be no connection. With the index at one unit
// and the counter at zero, request numbers start again at 268435456.
void resetModuleState() {
  cp_CloseConnection();
  cp_setPort(-1);
  cpci::multiThreaded = false;
  cpci::initial_string_size = 4096;
  cpci::percent_extra_increment = 100;
  cpci::cp_clientIndex = static_cast<int32_t>(CPCI_CLIENT_INDEX_UNIT);
  cpci::cp_requestID = 0;
}

void ProviderTest::SetUp() {
  resetModuleState();
  // The port has to be set before the open that uses it.
  cp_setPort(agent_.port());
  ASSERT_EQ(0, cp_OpenConnection());
  ASSERT_TRUE(agent_.accept());
}

void ProviderTest::TearDown() {
  EXPECT_EQ(0, cp_CloseConnection());
  resetModuleState();
}

std::string ProviderTest::registerGroups(
    const std::vector<std::string>& groups) {
  // Handles come from an array of eight, so at most eight groups can be registered here.
  for (size_t i = 0; i < groups.size(); i++)
    EXPECT_EQ(0, cp_RegisterAttrGroup(groups[i].c_str(), 1, handle(i)));
  EXPECT_EQ(0, cp_RegistrationComplete());
  return agent_.readMessage();
}

std::string ProviderTest::collectData(const std::string& group,
                                      const std::string& id) {
  agent_.send("<dataRequest id=\"" + id + "\"><attrGroup name=\"" + group +
              "\"/></dataRequest>");
  cp_Request* request = nullptr;
  EXPECT_EQ(0, cp_WaitForRequest(&request));
  // Copied, because the request is freed before the id is returned. The request itself stays
  // outstanding for the caller to answer.
  std::string got = request != nullptr && request->requestId != nullptr
                        ? request->requestId
                        : "";
  EXPECT_EQ(CP_COLLECTDATA, request->type);
  cp_FreeRequest(request);
  return got;
}
