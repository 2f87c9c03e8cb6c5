// Framing of the provider's stream, on a socket pair.
#include "Connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    conn_ = std::make_unique<Connection>(fds[0]);
    peer_ = fds[1];
  }
  void TearDown() override {
    if (peer_ >= 0) close(peer_);
  }
  void put(const std::string& text) {
    ASSERT_EQ(static_cast<ssize_t>(text.size()),
              write(peer_, text.data(), text.size()));
  }
  Connection::ReadResult read(std::string* message, double seconds = 2) {
    std::string error;
    return conn_->read(Deadline::after(seconds), message, &error);
  }

  std::unique_ptr<Connection> conn_;
  int peer_ = -1;
};

TEST_F(ConnectionTest, SplitsSeveralMessagesFromOneWrite) {
  put("<a/>\n<b x=\"1\n2\"/>\n<c/>\n");
  std::string m;
  ASSERT_EQ(Connection::ReadResult::kMessage, read(&m));
  EXPECT_EQ("<a/>", m);
  ASSERT_EQ(Connection::ReadResult::kMessage, read(&m));
  EXPECT_EQ("<b x=\"1\n2\"/>", m) << "a newline without '>' ends nothing";
  ASSERT_EQ(Connection::ReadResult::kMessage, read(&m));
  EXPECT_EQ("<c/>", m);
  EXPECT_EQ(0u, conn_->pendingBytes());
}

TEST_F(ConnectionTest, FindsATerminatorSplitBetweenReads) {
  put("<a/>");
  std::string m;
  EXPECT_EQ(Connection::ReadResult::kTimeout, read(&m, 0.05));
  put("\n<b/");
  ASSERT_EQ(Connection::ReadResult::kMessage, read(&m));
  EXPECT_EQ("<a/>", m);
  put(">\n");
  ASSERT_EQ(Connection::ReadResult::kMessage, read(&m));
  EXPECT_EQ("<b/>", m);
}

TEST_F(ConnectionTest, DeliversWhatCameBeforeTheCloseAndCountsTheRest) {
  put("<a/>\n<unfinished");
  close(peer_);
  peer_ = -1;
  std::string m;
  ASSERT_EQ(Connection::ReadResult::kMessage, read(&m));
  EXPECT_EQ("<a/>", m);
  EXPECT_EQ(Connection::ReadResult::kClosed, read(&m));
  EXPECT_EQ(11u, conn_->pendingBytes());
  EXPECT_EQ(Connection::ReadResult::kClosed, read(&m));
}

TEST_F(ConnectionTest, TimesOutWithinItsDeadline) {
  std::string m;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Connection::ReadResult::kTimeout, read(&m, 0.1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ConnectionTest, PassedDeadlineStillDeliversWhatHasArrived) {
  put("<a/>\n<b/>\n<c");
  std::string m;
  ASSERT_EQ(Connection::ReadResult::kMessage, read(&m, 0));
  EXPECT_EQ("<a/>", m);
  ASSERT_EQ(Connection::ReadResult::kMessage, read(&m, 0));
  EXPECT_EQ("<b/>", m);
  EXPECT_EQ(Connection::ReadResult::kTimeout, read(&m, 0));
  EXPECT_EQ(2u, conn_->pendingBytes());
}

TEST_F(ConnectionTest, SendingToAGonePeerFailsWithoutSigpipe) {
  close(peer_);
  peer_ = -1;
  std::string error;
  std::string big(1 << 20, 'x');
  // SIGPIPE would kill the test program: the send must report instead.
  EXPECT_FALSE(conn_->send(big, Deadline::after(2), &error));
  EXPECT_NE(std::string::npos, error.find("closed")) << error;
}

TEST_F(ConnectionTest, SendGivesUpWhenThePeerDoesNotRead) {
  std::string error;
  std::string big(16 << 20, 'x');
  EXPECT_FALSE(conn_->send(big, Deadline::after(0.2), &error));
  EXPECT_NE(std::string::npos, error.find("timed out")) << error;
}

}  // namespace
