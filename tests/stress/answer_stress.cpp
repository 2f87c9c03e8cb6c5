// Exactly-once stress: a fake agent and a multi-threaded provider in one
// process. The agent sends data requests with ids of 1 to 142 bytes; the
// provider answers them from worker threads, some from two threads at once,
// some from another thread than the one that began the rows, and the agent
// sends some ids again as soon as their answer is in. The agent checks every
// answer byte for byte and that each request is answered exactly once.
//
//   answer_stress [--requests N] [--workers W] [--seed S]
//
// The test suite runs it briefly; run it by hand with a large N, also in the
// ThreadSanitizer build. Exit status 0 when every answer was right.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cpci/cpci.h"

namespace {

std::atomic<int> failures{0};

void fail(const std::string& what) {
  if (failures.fetch_add(1) < 20)
    std::fprintf(stderr, "FAIL: %s\n", what.c_str());
}

// What one incarnation of a request (its id, sent for the n-th time) asks
// of the provider. Both sides derive it from the id and the incarnation.
enum class Kind {
  kData,          // rows from one thread, then the data answer
  kError,         // an error answer
  kRaceDataErr,   // two threads at once: one sends rows, one an error
  kRaceErrErr,    // two threads at once, both errors
  kRaceDataData,  // two threads at once, both the same rows
  kResend,        // rows; the agent sends the id again when answered
  kStale,         // a row, an error from another thread, the id again, a row
  kAfterResend,   // the second incarnation of kResend: rows
  kAfterStale,    // the second incarnation of kStale: answered by the first
};

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

uint64_t seed = 1;

Kind kindOf(uint64_t number, int incarnation) {
  uint64_t h = mix(number * 7919 + seed);
  Kind first = static_cast<Kind>(h % 7);
  if (incarnation == 1) return first;
  return first == Kind::kResend ? Kind::kAfterResend : Kind::kAfterStale;
}

bool isResent(Kind kind) {
  return kind == Kind::kResend || kind == Kind::kStale;
}

// Ids are the request number, then letters to a length of 1 to 142 bytes.
std::string idOf(uint64_t number) {
  std::string id = std::to_string(number);
  size_t length = 1 + mix(number + 17) % 142;
  while (id.size() < length)
    id.push_back(static_cast<char>('a' + id.size() % 26));
  return id + "n";  // the number's end, so ids never share a prefix-number
}

uint64_t numberOf(const std::string& id) {
  return std::strtoull(id.c_str(), nullptr, 10);
}

int rowCount(uint64_t number, int incarnation) {
  return static_cast<int>(mix(number * 31 + incarnation) % 4);
}

// A value that needs every kind of escaping.
std::string value(const std::string& id, int incarnation, int row, int column) {
  return id + "/" + std::to_string(incarnation) + "/" + std::to_string(row) +
         "/" + std::to_string(column) + " &<>\"'\n";
}

std::string escaped(const std::string& text) {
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
      case '\'':
        out += "&apos;";
        break;
      case '\n':
        out += "&#10;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

const char* groupOf(uint64_t number) {
  return number % 2 == 0 ? "Epoch" : "Epoch_All";
}
constexpr int kColumns = 3;

std::string head(const std::string& id) {
  return "<dataResponse id=\"" + id + "\"><attrGroup name=\"" +
         groupOf(numberOf(id)) + "\">";
}
const char kTail[] = "</attrGroup></dataResponse>\n";

// The rows `rows` of (id, incarnation) as the agent must read them.
std::string expectedRows(const std::string& id, int incarnation, int firstRow,
                         int rows) {
  std::string text;
  for (int r = firstRow; r < firstRow + rows; r++) {
    text += "<in><al>";
    for (int c = 0; c < kColumns; c++)
      text += "<a v=\"" + escaped(value(id, incarnation, r, c)) + "\"/>";
    text += "</al></in>";
  }
  return text;
}

std::string expectedData(const std::string& id, int incarnation, int firstRow,
                         int rows) {
  return head(id) + expectedRows(id, incarnation, firstRow, rows) + kTail;
}

std::string expectedError(const std::string& id, int code) {
  return head(id) + "<error rc=\"" + std::to_string(code) + "\"/>" + kTail;
}

// The answers the agent accepts for one incarnation.
std::vector<std::string> acceptable(const std::string& id, int incarnation) {
  uint64_t n = numberOf(id);
  int rows = rowCount(n, incarnation);
  switch (kindOf(n, incarnation)) {
    case Kind::kData:
    case Kind::kResend:
    case Kind::kAfterResend:
    case Kind::kRaceDataData:
      return {expectedData(id, incarnation, 0, rows)};
    case Kind::kError:
    case Kind::kRaceErrErr:
      return {expectedError(id, 5)};
    case Kind::kRaceDataErr:
      return {expectedData(id, incarnation, 0, rows), expectedError(id, 5)};
    case Kind::kStale:
      return {expectedError(id, 7)};
    case Kind::kAfterStale:
      // Only the row added after the id came again: never the first one's.
      return {expectedData(id, incarnation, 1, 1)};
  }
  return {};
}

// ---- The provider ----

void addRows(const std::string& id, int incarnation, int firstRow, int rows) {
  for (int r = firstRow; r < firstRow + rows; r++) {
    std::string texts[kColumns];
    const char* values[kColumns];
    for (int c = 0; c < kColumns; c++) {
      texts[c] = value(id, incarnation, r, c);
      values[c] = texts[c].c_str();
    }
    int rc = cp_SetAttributeValues(values, kColumns, id.c_str());
    if (rc != 0) fail("row for " + id + " returned " + std::to_string(rc));
  }
}

void expectSent(int rc, const std::string& what, const std::string& id) {
  if (rc != 0) fail(what + " of " + id + " returned " + std::to_string(rc));
}

// A queue of jobs served by a set of threads.
class Pool {
 public:
  explicit Pool(int threads) {
    for (int i = 0; i < threads; i++)
      threads_.emplace_back([this] { serve(); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      done_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        ready_.wait(hold, [this] { return done_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool done_ = false;
};

// Second incarnations of kStale ids, handed from the receiving thread to
// the worker that waits for them.
class Mailbox {
 public:
  void deliver(const std::string& id) {
    std::lock_guard<std::mutex> hold(mutex_);
    arrived_[id] = true;
    changed_.notify_all();
  }
  bool awaitArrival(const std::string& id) {
    std::unique_lock<std::mutex> hold(mutex_);
    bool came = changed_.wait_for(hold, std::chrono::seconds(20),
                                  [&] { return arrived_[id]; });
    arrived_.erase(id);
    return came;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, bool> arrived_;
};

// Two threads meet here before they answer the same request.
struct Barrier {
  std::mutex mutex;
  std::condition_variable met;
  int waiting = 0;
  void arrive() {
    std::unique_lock<std::mutex> hold(mutex);
    if (++waiting == 2) {
      met.notify_all();
    } else {
      met.wait(hold, [this] { return waiting == 2; });
    }
  }
};

// Runs `first` and `second` on two new threads that start their answers at
// once; exactly one answer must be sent.
void race(const std::string& id, std::function<int()> first,
          std::function<int()> second) {
  std::atomic<int> sent{0}, refused{0};
  auto run = [&](const std::function<int()>& answer) {
    int rc = answer();  // each answer arrives at the barrier itself
    if (rc == 0) sent++;
    if (rc == -9) refused++;
  };
  std::thread a(run, [&] { return first(); });
  std::thread b(run, [&] { return second(); });
  a.join();
  b.join();
  if (sent != 1 || refused != 1)
    fail("race on " + id + ": " + std::to_string(sent.load()) + " sent, " +
         std::to_string(refused.load()) + " refused");
}

class Provider {
 public:
  explicit Provider(int workers) : workers_(workers), cross_(1) {}

  // Serves requests until the agent shuts the connection down.
  void run() {
    for (;;) {
      cp_Request* request = nullptr;
      if (cp_WaitForRequest(&request) != 0) {
        fail("cp_WaitForRequest failed");
        cp_FreeRequest(request);
        return;
      }
      int type = request->type;
      if (type == CP_COLLECTDATA) dispatch(request->requestId);
      cp_FreeRequest(request);
      if (type == CP_SHUTDOWN) return;
    }
  }

 private:
  void dispatch(const std::string& id) {
    int incarnation = ++incarnations_[id];
    Kind kind = kindOf(numberOf(id), incarnation);
    if (!isResent(kind)) incarnations_.erase(id);
    if (kind == Kind::kAfterStale) {
      mailbox_.deliver(id);
      return;
    }
    workers_.post(
        [this, id, incarnation, kind] { answer(id, incarnation, kind); });
  }

  void answer(const std::string& id, int incarnation, Kind kind) {
    int rows = rowCount(numberOf(id), incarnation);
    switch (kind) {
      case Kind::kData:
      case Kind::kResend:
      case Kind::kAfterResend:
        addRows(id, incarnation, 0, rows);
        expectSent(cp_SendData(id.c_str()), "data", id);
        return;
      case Kind::kError:
        expectSent(cp_SendError(5, id.c_str()), "error", id);
        return;
      case Kind::kRaceDataErr:
      case Kind::kRaceErrErr:
      case Kind::kRaceDataData:
        answerTwice(id, incarnation, kind, rows);
        return;
      case Kind::kStale:
        answerStale(id, incarnation);
        return;
      case Kind::kAfterStale:
        return;
    }
  }

  void answerTwice(const std::string& id, int incarnation, Kind kind,
                   int rows) {
    auto barrier = std::make_shared<Barrier>();
    auto data = [=] {
      addRows(id, incarnation, 0, rows);
      barrier->arrive();
      return cp_SendData(id.c_str());
    };
    auto error = [=] {
      barrier->arrive();
      return cp_SendError(5, id.c_str());
    };
    if (kind == Kind::kRaceDataErr) race(id, data, error);
    if (kind == Kind::kRaceErrErr) race(id, error, error);
    if (kind == Kind::kRaceDataData) race(id, data, data);
  }

  // This thread begins the answer with a row; another thread answers the
  // request with an error; the agent sends the id again; this thread adds
  // a row and sends. The first row belongs to an answered request.
  void answerStale(const std::string& id, int incarnation) {
    addRows(id, incarnation, 0, 1);
    std::promise<int> errorSent;
    std::future<int> result = errorSent.get_future();
    cross_.post([&] { errorSent.set_value(cp_SendError(7, id.c_str())); });
    expectSent(result.get(), "error from another thread", id);
    if (!mailbox_.awaitArrival(id)) {
      fail(id + " did not come again");
      return;
    }
    addRows(id, incarnation + 1, 1, 1);
    expectSent(cp_SendData(id.c_str()), "data after the id came again", id);
  }

  Pool workers_;
  Pool cross_;  // answers on behalf of a worker
  Mailbox mailbox_;
  std::map<std::string, int> incarnations_;  // receiving thread only
};

// ---- The agent ----

class Agent {
 public:
  Agent() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
            0 ||
        ::listen(listen_, 1) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) !=
            0) {
      std::perror("listen");
      std::exit(2);
    }
    port_ = ntohs(address.sin_port);
  }
  ~Agent() {
    if (fd_ >= 0) close(fd_);
    close(listen_);
  }
  int port() const { return port_; }

  bool accept() {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    fd_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd_ >= 0;
  }

  void send(const std::string& text) {
    std::string line = text + "\n";
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n =
          ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        fail("agent send failed");
        return;
      }
      done += static_cast<size_t>(n);
    }
  }

  // The next message, or "" after 20 s of silence or at the end.
  std::string read() {
    for (;;) {
      size_t end = pending_.find(">\n");
      if (end != std::string::npos) {
        std::string message = pending_.substr(0, end + 2);
        pending_.erase(0, end + 2);
        return message;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20000) != 1) return "";
      char chunk[65536];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return "";
      pending_.append(chunk, static_cast<size_t>(n));
    }
  }

  void request(const std::string& id) {
    send("<dataRequest id=\"" + id + "\"><attrGroup name=\"" +
         groupOf(numberOf(id)) + "\"/></dataRequest>");
  }

  // Sends `total` requests, `batch` outstanding at a time, and checks every
  // answer. Returns the number of answers read.
  long serve(uint64_t total, int batch) {
    std::map<std::string, int> awaiting;  // id -> incarnation
    uint64_t next = 1;
    long answers = 0;
    while (next <= total || !awaiting.empty()) {
      while (next <= total && awaiting.size() < static_cast<size_t>(batch)) {
        std::string id = idOf(next++);
        awaiting[id] = 1;
        request(id);
      }
      std::string message = read();
      if (message.empty()) {
        fail("no answer for " + std::to_string(awaiting.size()) +
             " requests, first " + awaiting.begin()->first);
        return answers;
      }
      answers++;
      const char kStart[] = "<dataResponse id=\"";
      size_t quote = message.find('"', sizeof kStart - 1);
      if (message.compare(0, sizeof kStart - 1, kStart) != 0 ||
          quote == std::string::npos) {
        fail("not an answer: " + message.substr(0, 100));
        continue;
      }
      std::string id =
          message.substr(sizeof kStart - 1, quote - (sizeof kStart - 1));
      auto it = awaiting.find(id);
      if (it == awaiting.end()) {
        fail("answer for " + id + ", which was not awaiting one");
        continue;
      }
      int incarnation = it->second;
      bool matched = false;
      for (const std::string& want : acceptable(id, incarnation))
        matched |= message == want;
      if (!matched)
        fail("answer " + std::to_string(incarnation) + " of " + id +
             " differs: " + message.substr(0, 300));
      if (isResent(kindOf(numberOf(id), incarnation))) {
        it->second = incarnation + 1;
        request(id);
      } else {
        awaiting.erase(it);
      }
    }
    return answers;
  }

 private:
  int listen_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
  uint64_t requests = 3000;
  int workers = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--requests") {
      requests = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--workers") {
      workers = std::atoi(argv[i + 1]);
    } else if (flag == "--seed") {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--requests N] [--workers W] [--seed S]\n",
                   argv[0]);
      return 2;
    }
  }
  // The refused answers of the races write error records by design.
  setenv("CP_TRACE", "none", 0);
  Agent agent;
  cp_setPort(agent.port());
  char threaded[] = "CP_MULTITHREADED=1";
  char* properties[] = {threaded};
  int handles[2];
  if (cp_OpenConnectionWithProperties(properties, 1) != 0 || !agent.accept() ||
      cp_RegisterAttrGroup("Epoch", 1, &handles[0]) != 0 ||
      cp_RegisterAttrGroup("Epoch_All", 1, &handles[1]) != 0 ||
      cp_RegistrationComplete() != 0) {
    std::fprintf(stderr, "FAIL: could not connect and register\n");
    return 1;
  }
  if (agent.read().find("<cpciRegister") != 0) fail("no registration");
  long answers = 0;
  auto started = std::chrono::steady_clock::now();
  {
    Provider provider(workers);
    std::thread receiving([&] { provider.run(); });
    answers = agent.serve(requests, 4 * workers);
    agent.send("<shutdown/>");
    receiving.join();
  }
  cp_CloseConnection();
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
          .count();
  std::printf("%llu requests, %ld answers in %.2f s, %d failures\n",
              static_cast<unsigned long long>(requests), answers, seconds,
              failures.load());
  return failures == 0 ? 0 : 1;
}
