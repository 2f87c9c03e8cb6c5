/*
 * Runs a client socket against a real loopback peer held in the same process and checks how it
 * frames incoming bytes, writes whole messages, connects and gives up. The fixture opens the
 * client to a listener and keeps the accepted descriptor, through which a test plays the other
 * side. Trace records go to a temporary file and are counted there, which shows the path taken
 * inside the socket where return values can't. Trace settings, the string reallocation pointer,
 * the sleep hook and the SIGUSR1 handler are shared by the whole process, so tests put them back
 * after use and can't run in parallel threads.
 */
#include "transport/ClientSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/BaseServices.h"
#include "platform/Trace.h"
#include "util/String.h"

namespace {

// Sends records of the given classes to a file of its own for the life of
// the object, and restores the defaults afterwards.
class TraceCapture {
 public:
  explicit TraceCapture(const char* classes) {
    char path[] = "/tmp/cpci_transport_traceXXXXXX";
    // mkstemp is used for a unique name only: its descriptor is closed at once and the trace is
    // given the path.
    int fd = mkstemp(path);
    if (fd >= 0) ::close(fd);
    path_ = path;
    EXPECT_TRUE(TRC_SetFile(path_.c_str()));
    EXPECT_TRUE(TRC_SetClasses(classes));
  }
  ~TraceCapture() {
    // These are fixed values, not the ones in force before, so two captures must not overlap: the
    // end of one would redirect the records of the other.
    TRC_SetClasses("error");
    TRC_SetFile(nullptr);
    unlink(path_.c_str());
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  int count(const std::string& needle) const {
    std::string all = text();
    int n = 0;
    // The search resumes one byte after a hit, so overlapping occurrences count too: "aa" is found
    // twice in "aaa".
    for (size_t at = all.find(needle); at != std::string::npos;
         at = all.find(needle, at + 1))
      ++n;
    return n;
  }

 private:
  std::string path_;
};

// A loopback listener on a port the system picks.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves port 0, which makes bind pick a free port; getsockname then reads
    // back the number.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
    // The kernel completes connections into this queue by itself, so a client's open can return
    // before accept is called. That lets one thread do both in turn.
    EXPECT_EQ(0, listen(fd_, 4));
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // Blocks until a connection is queued; the caller owns the descriptor returned.
  int accept() { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_;
  int port_;
};

// Loops because send may take only part of the bytes. It blocks while the receiver's buffers are
// full, so large payloads must be sent from a thread other than the receiving one.
void sendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      ADD_FAILURE() << "peer send failed, errno " << errno;
      return;
    }
    done += n;
  }
}

// Reads until the other side closes, pausing `pauseMicros` after each read.
std::string readToEnd(int fd, int pauseMicros = 0) {
  std::string all;
  char buf[65536];
  ssize_t n;
  // Both an orderly end (0) and an error (-1) stop the loop, so callers have to check the length
  // or content of what they get.
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
    all.append(buf, n);
    if (pauseMicros > 0) usleep(pauseMicros);
  }
  return all;
}

// Waits until `n` bytes are queued for reading on `fd`, so that one read
// sees them all and the read boundaries are known.
void waitQueued(int fd, int n) {
  // Polls once a millisecond, for roughly ten seconds at most. `n` must fit in the socket's
  // receive buffer, or the count is never reached.
  for (int i = 0; i < 10000; ++i) {
    int queued = 0;
    // FIONREAD reports the queued bytes without consuming them.
    ioctl(fd, FIONREAD, &queued);
    if (queued >= n) return;
    usleep(1000);
  }
  ADD_FAILURE() << "bytes did not arrive";
}

std::string text(const VXR::String& s) {
  // Built from the length rather than up to a NUL, so that messages with embedded NULs compare in
  // full.
  return std::string(s.textBuffer, s.length);
}

// A connected client socket and the listener's end of the connection.
class ConnectedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = new ClientSocket(listener_.port(), "127.0.0.1");
    ASSERT_TRUE(client_->open());
    peer_ = listener_.accept();
    ASSERT_GE(peer_, 0);
  }
  void TearDown() override {
    delete client_;
    // A test that closes the peer itself sets peer_ to -1, so the number isn't closed twice.
    if (peer_ >= 0) ::close(peer_);
  }
  // Sends `bytes` from the peer and waits until they are all readable.
  void arrive(const std::string& bytes) {
    sendAll(peer_, bytes);
    // The count covers this call's bytes only, so earlier ones should have been received already
    // for the wait to be exact.
    waitQueued(client_->socketHandle, static_cast<int>(bytes.size()));
  }
  // Receives until false; returns the messages delivered.
  std::vector<std::string> receiveAll() {
    std::vector<std::string> got;
    VXR::String message(16);
    // The limit of 100 ends the loop should receive keep returning true.
    while (client_->receive(&message) && got.size() < 100)
      got.push_back(text(message));
    return got;
  }

  Listener listener_;
  ClientSocket* client_ = nullptr;
  int peer_ = -1;
};

// `messages` lists what must be delivered from `stream`, in order and without the closing newline.
// `name` becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct FramingCase {
  const char* name;
  std::string stream;
  std::vector<std::string> messages;
};

// GoogleTest finds this by argument lookup; without it a failure would print the raw bytes of the
// struct.
void PrintTo(const FramingCase& c, std::ostream* out) { *out << c.name; }

// A message ends at '>' directly followed by a newline; either one alone is content. The split
// cases rest on reads of at most 4095 bytes: 4094 letters and '>' fill one exactly, and so do the
// 4 bytes of "<x>\n", 4090 letters and '>'. Changing the read size means changing these lengths.
std::vector<FramingCase> framingCases() {
  using std::string;
  // Made by count, since a "\0" literal would convert to an empty string.
  string nul(1, '\0');
  return {
      {"ThreeInOneRead", "<a/>\n<b/>\n<c/>\n", {"<a/>", "<b/>", "<c/>"}},
      {"NewlineWithoutGtDoesNotEnd",
       "<a\nb>\n<c>x\n>\n",
       {"<a\nb>", "<c>x\n>"}},
      {"OnlyGtLines", ">\n>\n", {">", ">"}},
      {"OverSeveralReads",
       "<" + string(10000, 'm') + ">\n<z>\n",
       {"<" + string(10000, 'm') + ">", "<z>"}},
      // The first read ends with the '>', the second starts with the newline.
      {"TerminatorSplitAcrossReads",
       string(4094, 'a') + ">\n<b>\n",
       {string(4094, 'a') + ">", "<b>"}},
      // The same, with the '>' at the end of leftover data.
      {"TerminatorSplitAfterLeftover",
       "<x>\n" + string(4090, 'a') + ">\n<c>\n",
       {"<x>", string(4090, 'a') + ">", "<c>"}},
      {"NulInsideMessage",
       "<a" + nul + "b>\n<c>\n",
       {"<a" + nul + "b>", "<c>"}},
      // A NUL ahead of the terminator in leftover data hides nothing.
      {"NulInsideLeftover",
       "<x>\n<a" + nul + ">\n<c" + nul + ">\n",
       {"<x>", "<a" + nul + ">", "<c" + nul + ">"}},
      {"UnfinishedTailIsNotDelivered", "<a>\n<b", {"<a>"}},
  };
}

class FramingTest : public ConnectedTest,
                    public ::testing::WithParamInterface<FramingCase> {};

TEST_P(FramingTest, DeliversEachMessageThenReportsShutdown) {
  TraceCapture quiet("none");
  arrive(GetParam().stream);
  // Ends the stream behind the data, so that receiveAll finishes on a false instead of waiting for
  // more.
  shutdown(peer_, SHUT_WR);
  EXPECT_EQ(GetParam().messages, receiveAll());
  // Holds for the unfinished tail as well: its "<b" is dropped once the peer has shut down.
  EXPECT_EQ(nullptr, client_->leftover);
}

INSTANTIATE_TEST_SUITE_P(Streams, FramingTest,
                         ::testing::ValuesIn(framingCases()),
                         [](const ::testing::TestParamInfo<FramingCase>& i) {
                           return std::string(i.param.name);
                         });

using ReceiveTest = ConnectedTest;

TEST_F(ReceiveTest, QueuedMessagesAfterTheFirstComeWithoutReading) {
  TraceCapture trace("all");
  arrive("<a/>\n<b/>\n<c/>\n");
  VXR::String message;
  ASSERT_TRUE(client_->receive(&message));
  EXPECT_EQ("<a/>", text(message));
  // With no descriptor any read would fail.
  int fd = client_->socketHandle;
  // The first call has read all 15 bytes, so the other two messages must come from the leftover.
  client_->socketHandle = -1;
  ASSERT_TRUE(client_->receive(&message));
  EXPECT_EQ("<b/>", text(message));
  ASSERT_TRUE(client_->receive(&message));
  EXPECT_EQ("<c/>", text(message));
  client_->socketHandle = fd;
  EXPECT_EQ(nullptr, client_->leftover);
  // One record each for <b/> and <c/>. The saving record below appears once, from the first call,
  // although the second also leaves <c/> behind.
  EXPECT_EQ(2, trace.count("Left over data contains a complete message, not "
                           "reading any further this time"));
  EXPECT_EQ(1, trace.count("Have leftover data after a complete message-- "
                           "saving for next time"));
}

TEST_F(ReceiveTest, ReadEndingAtTheTerminatorLeavesNoLeftover) {
  arrive("<a>\n");
  VXR::String message;
  ASSERT_TRUE(client_->receive(&message));
  EXPECT_EQ("<a>", text(message));
  EXPECT_EQ(nullptr, client_->leftover);
}

TEST_F(ReceiveTest, PartialLeftoverIsCompletedByTheNextRead) {
  TraceCapture trace("all");
  arrive("<a>\n<b");
  VXR::String message;
  ASSERT_TRUE(client_->receive(&message));
  EXPECT_EQ("<a>", text(message));
  ASSERT_NE(nullptr, client_->leftover);
  EXPECT_EQ("<b", text(*client_->leftover));
  arrive("c>\n");
  ASSERT_TRUE(client_->receive(&message));
  EXPECT_EQ("<bc>", text(message));
  EXPECT_EQ(nullptr, client_->leftover);
  EXPECT_EQ(1, trace.count("Have left over data, but it is not complete.  "
                           "Will read rest of message"));
}

TEST_F(ReceiveTest, EachReadWithoutTerminatorIsRecorded) {
  TraceCapture trace("all");
  // 10003 bytes: reads of 4095, 4095 and 1813 bytes.
  arrive("<" + std::string(10000, 'm') + ">\n");
  VXR::String message;
  ASSERT_TRUE(client_->receive(&message));
  EXPECT_EQ(10002, message.length);
  // Of the three reads only the last holds the terminator, hence two records.
  EXPECT_EQ(2, trace.count("Did not find newline, continue reading"));
}

TEST_F(ReceiveTest, PeerShutdownGivesFalseAndARecord) {
  TraceCapture trace("error");
  ::close(peer_);
  peer_ = -1;
  VXR::String message;
  EXPECT_FALSE(client_->receive(&message));
  EXPECT_EQ(1, trace.count("socket receive returned 0. Peer shutdown."));
}

// Counts the reallocations of VXR::String buffers.
std::atomic<int> reallocCount{0};
void* countingRealloc(void* p, size_t n) {
  ++reallocCount;
  return realloc(p, n);
}

TEST_F(ReceiveTest, HugeMessageCostsLinearTime) {
  const int kSize = 50 * 1024 * 1024;
  // Sending needs its own thread, because the socket buffers can't hold 50 MB and the sender
  // blocks until receive drains them.
  std::thread writer([this] {
    std::string part(1 << 20, 'x');
    part[0] = '<';
    // kSize is exactly 50 parts of 1 MB, so the message is kSize bytes and a '>'. Only the first
    // part begins with '<'.
    for (int sent = 0; sent < kSize; sent += static_cast<int>(part.size())) {
      sendAll(peer_, part);
      part[0] = 'x';
    }
    sendAll(peer_, ">\n");
  });
  VXR::String message;
  reallocCount = 0;
  void* (*saved)(void*, size_t) = VXR::stringRealloc;
  VXR::stringRealloc = countingRealloc;
  auto start = std::chrono::steady_clock::now();
  bool got = client_->receive(&message);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  // The pointer is restored and the writer joined before the first ASSERT, which may leave the
  // function; destroying a thread still joinable would end the process.
  VXR::stringRealloc = saved;
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(kSize + 1, message.length);
  // Doubling from 4 KB reaches 50 MB in about 14 steps, so the limit of 64 leaves room for other
  // growth policies but not for linear growth.
  EXPECT_EQ('>', message.textBuffer[kSize]);
  // Growing by each 4 KB read would take over 12000 reallocations.
  EXPECT_LT(reallocCount.load(), 64);
  EXPECT_LT(seconds, 60.0);
}

// Fails every growth beyond 1 MB.
void* smallRealloc(void* p, size_t n) {
  // As with a failing realloc, the old block stays valid when null is returned.
  return n > (1u << 20) ? nullptr : realloc(p, n);
}

TEST_F(ReceiveTest, MessageTooBigToHoldIsSkippedWholly) {
  TraceCapture trace("error");
  std::thread writer([this] {
    sendAll(peer_, "<" + std::string(3 << 20, 'y') + ">\n<next/>\n");
  });
  VXR::String message;
  void* (*saved)(void*, size_t) = VXR::stringRealloc;
  VXR::stringRealloc = smallRealloc;
  bool first = client_->receive(&message);
  VXR::stringRealloc = saved;
  // False does not mean the connection is gone here: the 3 MB message is read to its end and
  // discarded, and the next call must deliver <next/>.
  EXPECT_FALSE(first);
  EXPECT_EQ(1, trace.count("Unable to hold a received message of"));
  ASSERT_TRUE(client_->receive(&message));
  EXPECT_EQ("<next/>", text(message));
  writer.join();
}

using WriteTest = ConnectedTest;

// An empty handler is needed: SIG_IGN would not interrupt a blocked send, and the default action
// would kill the process.
void ignoreSignal(int) {}

TEST_F(WriteTest, WholeMessageArrivesDespiteInterruptedSends) {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;  // no SA_RESTART: sends are cut short
  struct sigaction old {};
  sigaction(SIGUSR1, &action, &old);
  std::string sent(8 << 20, 'w');
  // Marks every 4099th byte with a changing letter ('a', 'r', 'i' and so on), so a chunk lost or
  // sent twice shifts the marks and shows in the comparison.
  for (size_t i = 0; i < sent.size(); i += 4099) sent[i] = 'a' + i % 26;
  VXR::String message(sent.c_str());
  std::atomic<bool> done{false};
  bool ok = false;
  std::thread writer([&] {
    ok = client_->write(&message);
    done = true;
    shutdown(client_->socketHandle, SHUT_WR);  // the peer sees the end
  });
  pthread_t target = writer.native_handle();
  std::thread signaller([&] {
    while (!done) {
      pthread_kill(target, SIGUSR1);
      usleep(200);
    }
  });
  // A slow reader keeps the sender blocked, so signals cut sends short
  // both before and after some bytes went out.
  std::string got = readToEnd(peer_, 1000);
  signaller.join();  // before the writer's thread can be gone
  writer.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(ok);
  // Compared inside EXPECT_TRUE so that a failure prints two sizes and not 8 MB of text.
  EXPECT_TRUE(got == sent) << "received " << got.size() << " of " << sent.size()
                           << " bytes";
}

TEST_F(WriteTest, ClosedPeerGivesFalseNotSigpipe) {
  TraceCapture trace("none");
  ::close(peer_);
  peer_ = -1;
  VXR::String message("<a/>\n");
  bool last = true;
  // The first sends may still be taken before the reset is seen; the
  // ones after it must fail, and must not raise SIGPIPE.
  for (int i = 0; i < 20; ++i) {
    last = client_->write(&message);
    usleep(1000);
  }
  EXPECT_FALSE(last);
  // How many of the 20 writes fail depends on when the reset arrives, so only a lower bound is
  // checked.
  EXPECT_LE(1, trace.count("socket write error:"));
}

TEST_F(WriteTest, ConcurrentWritersNeverInterleave) {
  const int kThreads = 4;
  const int kEach = 12;
  const int kSize = 256 * 1024;
  std::string got;
  std::thread reader([&] { got = readToEnd(peer_); });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread starts at another letter (a, m, y, k), so messages written at the same time
        // differ and a mixture is visible.
        std::string m = "<" + std::string(kSize, 'a' + (t * kEach + i) % 26);
        m += ">\n";
        VXR::String message(m.c_str());
        if (!client_->write(&message)) ++failures;
      }
    });
  }
  for (std::thread& w : writers) w.join();
  // Gives the reader its end of stream; it must come after the writers are joined, or it would cut
  // off their messages.
  client_->closeSocket();
  reader.join();
  EXPECT_EQ(0, failures.load());
  // 48 messages of 262147 bytes: '<', the fill, '>' and a newline. Being an ASSERT, it keeps the
  // slices below within range.
  ASSERT_EQ(static_cast<size_t>(kThreads * kEach * (kSize + 3)), got.size());
  for (size_t at = 0; at < got.size(); at += kSize + 3) {
    std::string m = got.substr(at, kSize + 3);
    ASSERT_EQ('<', m[0]) << "at " << at;
    // The first fill byte sets the letter that the whole block must repeat; a piece of another
    // message inside it would break the run.
    ASSERT_EQ(std::string(kSize, m[1]), m.substr(1, kSize)) << "at " << at;
    ASSERT_EQ(">\n", m.substr(kSize + 1)) << "at " << at;
  }
}

TEST(ClientSocketTest, ConstructorOpensNothing) {
  TraceCapture trace("all");
  ClientSocket client(4711, "127.0.0.1");
  EXPECT_EQ(-1, client.socketHandle);
  EXPECT_EQ(nullptr, client.leftover);
  EXPECT_EQ(4711, client.port);
  EXPECT_EQ(1, trace.count("ClientSocket initialized socket for ipaddr "
                           "127.0.0.1 port 4711"));
}

TEST(ClientSocketTest, OpenConnectsWithACloseOnExecSocket) {
  TraceCapture trace("all");
  Listener listener;
  ClientSocket client(listener.port(), "127.0.0.1");
  ASSERT_TRUE(client.open());
  ASSERT_GE(client.socketHandle, 0);
  EXPECT_NE(0, fcntl(client.socketHandle, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(1, trace.count("Connect successful for socket " +
                           std::to_string(client.socketHandle) +
                           " addr 127.0.0.1 port " +
                           std::to_string(listener.port())));
  client.closeSocket();
  EXPECT_EQ(-1, client.socketHandle);
}

// Lives outside the test because recordSleep is a plain function and can't carry state; the test
// clears it before use.
std::vector<int> sleeps;
void recordSleep(int seconds) { sleeps.push_back(seconds); }

TEST(ClientSocketTest, OpenTriesFourTimesThenGivesUp) {
  // A port nothing listens on: one just released by a listener.
  int port;
  {
    Listener gone;
    port = gone.port();
  }
  TraceCapture trace("none");  // these records are written whatever the classes
  sleeps.clear();
  // Records the waits instead of sleeping, which would take 2 + 4 + 8 + 16 = 30 seconds.
  SVC_sleepHook = recordSleep;
  ClientSocket client(port, "127.0.0.1");
  bool opened = client.open();
  SVC_sleepHook = nullptr;
  EXPECT_FALSE(opened);
  EXPECT_EQ(-1, client.socketHandle);
  EXPECT_EQ((std::vector<int>{2, 4, 8, 16}), sleeps);
  std::string retrying =
      "Unable to connect to TCP socket for port " + std::to_string(port) +
      ", errno=" + std::to_string(ECONNREFUSED) + " - retrying....\n";
  EXPECT_EQ(4, trace.count(retrying));
  std::string exceeded =
      "Unable to connect to TCP socket, errno=" + std::to_string(ECONNREFUSED) +
      " - retry count exceeded.\n";
  EXPECT_EQ(1, trace.count(exceeded));
  // Compares the first giving-up record with the last retry record, so giving up must come after
  // all the retries.
  EXPECT_GT(trace.text().find(exceeded), trace.text().rfind(retrying));
}

}  // namespace
