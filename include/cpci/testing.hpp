// A fake agent for unit tests of a provider: it runs the provider on a
// thread of its own against a loopback peer in the same process, so that a
// test asks for rows and tasks and sees the answers, without cpci-agent.
// Header-only, C++17 and POSIX; link with cpci::cpci.
//
//   cpci::Provider provider;
//   provider.data("Disk", 1, answerDisk);     // the handlers under test
//   cpci::testing::Agent agent(provider);     // runs it, waits for its
//                                             // registration
//   auto rows = agent.request("Disk", {}, {{"mount", "/"}});
//   EXPECT_EQ("/", rows.at(0).at(0));
//   EXPECT_THROW(agent.request("Disk", {}, {{"mount", "?"}}),
//                cpci::DataError);            // answered with an error code
//
// Every wait for the provider is bounded by the agent's timeout, so a
// provider that stays silent fails the test with std::runtime_error
// instead of hanging it.
#ifndef CPCI_TESTING_HPP_
#define CPCI_TESTING_HPP_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cpci/cpci.hpp"

namespace cpci {
namespace testing {

// Filter items of a request or a start notification: attribute name and
// value, compared with op "EQ".
using Filters = std::vector<std::pair<std::string, std::string>>;
// The rows of a data response: values as the provider sent them (an absent
// value is empty).
using Rows = std::vector<std::vector<std::string>>;

// An event the provider sent: a row of `group`, or the error code `error`
// when `is_error`.
struct Event {
  std::string group;
  std::string subnode;
  std::vector<std::string> values;
  bool is_error = false;
  int error = 0;
};

namespace detail {

inline std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\n':
        out += "&#10;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

inline std::string unescape(std::string_view text) {
  static const std::pair<std::string_view, char> kNamed[] = {{"&amp;", '&'},
                                                             {"&lt;", '<'},
                                                             {"&gt;", '>'},
                                                             {"&quot;", '"'},
                                                             {"&apos;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    bool done = false;
    for (const auto& [name, c] : kNamed) {
      if (text.substr(i, name.size()) == name) {
        out += c;
        i += name.size();
        done = true;
        break;
      }
    }
    std::size_t end = text.find(';', i);
    if (!done && text.substr(i, 2) == "&#" && end != std::string_view::npos) {
      bool hex =
          text.size() > i + 2 && (text[i + 2] == 'x' || text[i + 2] == 'X');
      std::string digits(
          text.substr(i + (hex ? 3 : 2), end - i - (hex ? 3 : 2)));
      out += static_cast<char>(
          std::strtol(digits.c_str(), nullptr, hex ? 16 : 10));
      i = end + 1;
      done = true;
    }
    if (!done) out += text[i++];
  }
  return out;
}

// One element's start tag: its name and attributes, in the message's order.
struct Tag {
  std::string name;
  bool closing = false;
  std::vector<std::pair<std::string, std::string>> attributes;

  std::string get(std::string_view key) const {
    for (const auto& attribute : attributes)
      if (attribute.first == key) return attribute.second;
    return std::string();
  }
};

// The tags of one message of the provider. Its attribute values are
// escaped, so '<' and '>' only delimit tags.
inline std::vector<Tag> tags(std::string_view message) {
  std::vector<Tag> found;
  std::size_t at = 0;
  while ((at = message.find('<', at)) != std::string_view::npos) {
    std::size_t end = message.find('>', at);
    if (end == std::string_view::npos) break;
    std::string_view inside = message.substr(at + 1, end - at - 1);
    at = end + 1;
    Tag tag;
    if (!inside.empty() && inside[0] == '/') {
      tag.closing = true;
      inside.remove_prefix(1);
    }
    std::size_t nameEnd = inside.find_first_of(" /");
    tag.name = std::string(inside.substr(0, nameEnd));
    std::size_t p = nameEnd;
    while (p != std::string_view::npos && p < inside.size()) {
      std::size_t eq = inside.find("=\"", p);
      if (eq == std::string_view::npos) break;
      std::size_t keyStart = inside.find_last_of(' ', eq) + 1;
      std::size_t close = inside.find('"', eq + 2);
      if (close == std::string_view::npos) break;
      tag.attributes.emplace_back(
          std::string(inside.substr(keyStart, eq - keyStart)),
          unescape(inside.substr(eq + 2, close - eq - 2)));
      p = close + 1;
    }
    found.push_back(std::move(tag));
  }
  return found;
}

// The answer to a data request or a task.
struct Answer {
  bool is_error = false;
  int code = 0;
  Rows rows;                        // data responses
  std::vector<std::string> output;  // task results
};

// The rows (and error) of a dataResponse or pureEvent.
inline void readRows(const std::vector<Tag>& found, Rows& rows, bool& isError,
                     int& code) {
  for (const Tag& tag : found) {
    if (tag.closing) continue;
    if (tag.name == "in") rows.emplace_back();
    if (tag.name == "a" && !rows.empty()) rows.back().push_back(tag.get("v"));
    if (tag.name == "error") {
      isError = true;
      code = std::atoi(tag.get("rc").c_str());
    }
  }
}

}  // namespace detail

// The agent: listens on 127.0.0.1 at a free port, runs the provider on a
// thread of its own and accepts its connection.
//
// Thread-safety: the calls are made from one thread (the test's); the
// provider's messages are read on a thread of the agent's own, so events
// that the provider sends from other threads arrive at any time.
class Agent {
 public:
  // Runs `provider` (its port is set to the agent's) and waits for its
  // registration. Throws std::runtime_error when it does not connect and
  // register within `timeout`.
  explicit Agent(Provider& provider,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : timeout_(timeout) {
    listen();
    provider.port(port_);
    begin([&provider] { return provider.run(); });
  }
  // Runs `main`, a provider's whole life written with the C interface (it
  // opens the connection with cp_OpenConnection, answers until
  // CP_SHUTDOWN and closes), with the agent's port set by cp_setPort.
  explicit Agent(std::function<int()> main,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : timeout_(timeout) {
    listen();
    cp_setPort(port_);
    setPort_ = true;
    begin(std::move(main));
  }

  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Shuts the provider down (as shutdown() does, if that was not called)
  // and waits for it.
  ~Agent() {
    if (!finished_) {
      try {
        send("<shutdown/>");
      } catch (const std::runtime_error&) {
        // Gone already: its run() is over or ends at the closed connection.
      }
      if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
      if (runner_.joinable()) runner_.join();
    }
    end();
  }

  int port() const noexcept { return port_; }
  // The registration message of the provider.
  const std::string& registration() const noexcept { return registration_; }

  // Sends a data request for `group` (and `subnode` when not empty) with
  // `filters` and returns the rows of the answer. Throws DataError with the
  // code when the provider answers with an error.
  Rows request(std::string_view group, std::string_view subnode = {},
               const Filters& filters = {}) {
    std::string id = std::to_string(++lastId_);
    std::string message = "<dataRequest id=\"" + id + "\"";
    if (!subnode.empty())
      message += " subnode=\"" + detail::escape(subnode) + "\"";
    message += "><attrGroup name=\"" + detail::escape(group) + "\"/>" +
               items(filters) + "</dataRequest>";
    send(message);
    detail::Answer answer = await(responses_, id, "data request");
    if (answer.is_error) throw DataError(answer.code);
    return std::move(answer.rows);
  }

  // Sends a task request and returns the task's result code and output.
  std::pair<int, std::vector<std::string>> task(std::string_view command,
                                                std::string_view user = {}) {
    std::string id = std::to_string(++lastId_);
    std::string message = "<taskRequest id=\"" + id + "\"><task command=\"" +
                          detail::escape(command) + "\"";
    if (!user.empty()) message += " user=\"" + detail::escape(user) + "\"";
    send(message + "/></taskRequest>");
    detail::Answer answer = await(tasks_, id, "task request");
    return {answer.code, std::move(answer.output)};
  }

  // The agent's notifications that it starts and stops requests for
  // `group`. They have no answer: a request() after them is handled after
  // them.
  void started(std::string_view group, const Filters& filters = {}) {
    send("<startRequestInfo requestStartedID=\"" +
         std::to_string(++lastStart_) + "\" ag=\"" + detail::escape(group) +
         "\">" + items(filters) + "</startRequestInfo>");
  }
  void stopped(std::string_view group) {
    send("<stopRequestInfo requestStartedID=\"" + std::to_string(lastStart_) +
         "\" ag=\"" + detail::escape(group) + "\"/>");
  }

  // The events received so far, in order.
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  // Sends the agent's shutdown and returns what the provider's run() (or
  // `main`) returned. Throws std::runtime_error when it does not end within
  // the timeout.
  int shutdown() {
    send("<shutdown/>");
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout_, [this] { return ran_; }))
      throw std::runtime_error(
          "cpci::testing::Agent: the provider did not "
          "end after the shutdown");
    lock.unlock();
    runner_.join();
    finished_ = true;
    if (failure_) std::rethrow_exception(failure_);
    return result_;
  }

 private:
  void listen() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address),
               sizeof address) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address),
                      &length) != 0) {
      end();
      throw std::runtime_error("cpci::testing::Agent: no loopback listener");
    }
    port_ = ntohs(address.sin_port);
  }

  // Starts the provider, accepts its connection and reads its registration.
  void begin(std::function<int()> main) {
    runner_ = std::thread([this, main = std::move(main)] {
      int result = -1;
      std::exception_ptr failure;
      try {
        result = main();
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      result_ = result;
      failure_ = failure;
      ran_ = true;
      changed_.notify_all();
    });
    // In short steps: a provider that ends without connecting fails fast.
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (fd_ < 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) == 1)
        fd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard<std::mutex> lock(mutex_);
      if (ran_) break;
    }
    if (fd_ >= 0) {
      reader_ = std::thread([this] { read(); });
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, timeout_,
                        [this] { return !registration_.empty() || closed_; });
    }
    if (registration_.empty()) {
      // A closed connection ends a provider that connected; one that did
      // not has returned already, and its result says why.
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
      runner_.join();
      end();
      throw std::runtime_error(
          "cpci::testing::Agent: the provider did not register; it returned " +
          std::to_string(result_));
    }
  }

  void end() noexcept {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    if (listener_ >= 0) ::close(listener_);
    fd_ = listener_ = -1;
    if (setPort_) cp_setPort(-1);
    setPort_ = false;
  }

  static std::string items(const Filters& filters) {
    std::string text;
    for (const auto& [name, value] : filters)
      text += "<requestInfo name=\"" + detail::escape(name) + "\" value=\"" +
              detail::escape(value) + "\" op=\"EQ\"/>";
    return text;
  }

  void send(const std::string& message) {
    std::string line = message + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
      ssize_t n =
          ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        throw std::runtime_error(
            "cpci::testing::Agent: the provider closed "
            "the connection");
      sent += static_cast<std::size_t>(n);
    }
  }

  detail::Answer await(std::map<std::string, detail::Answer>& answers,
                       const std::string& id, const char* what) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout_,
                           [&] { return answers.count(id) != 0 || closed_; }) ||
        answers.count(id) == 0)
      throw std::runtime_error(std::string("cpci::testing::Agent: no answer "
                                           "to ") +
                               what + " " + id);
    detail::Answer answer = std::move(answers[id]);
    answers.erase(id);
    return answer;
  }

  // The reader thread: each message of the provider to its place.
  void read() {
    std::string pending;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = pending.find(">\n")) != std::string::npos) {
        take(pending.substr(0, end + 1));
        pending.erase(0, end + 2);
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  void take(const std::string& message) {
    std::vector<detail::Tag> found = detail::tags(message);
    if (found.empty()) return;
    const detail::Tag& top = found.front();
    std::lock_guard<std::mutex> lock(mutex_);
    if (top.name == "cpciRegister") {
      registration_ = message;
    } else if (top.name == "dataResponse") {
      detail::Answer& answer = responses_[top.get("id")];
      detail::readRows(found, answer.rows, answer.is_error, answer.code);
    } else if (top.name == "taskResponse") {
      detail::Answer& answer = tasks_[top.get("id")];
      answer.code = std::atoi(top.get("rc").c_str());
      for (const detail::Tag& tag : found)
        if (!tag.closing && tag.name == "output")
          answer.output.push_back(tag.get("value"));
    } else if (top.name == "pureEvent") {
      Event event;
      event.subnode = top.get("subnode");
      for (const detail::Tag& tag : found)
        if (!tag.closing && tag.name == "attrGroup")
          event.group = tag.get("name");
      Rows rows;
      detail::readRows(found, rows, event.is_error, event.error);
      if (!rows.empty()) event.values = std::move(rows.front());
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }

  std::chrono::milliseconds timeout_;
  int listener_ = -1;
  int fd_ = -1;
  int port_ = 0;
  bool setPort_ = false;
  bool finished_ = false;
  int lastId_ = 0;
  int lastStart_ = 0;
  std::thread runner_;
  std::thread reader_;

  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  std::string registration_;
  std::map<std::string, detail::Answer> responses_;
  std::map<std::string, detail::Answer> tasks_;
  std::vector<Event> events_;
  bool closed_ = false;
  bool ran_ = false;
  int result_ = 0;
  std::exception_ptr failure_;
};

}  // namespace testing
}  // namespace cpci

#endif  // CPCI_TESTING_HPP_
