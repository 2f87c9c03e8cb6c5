// A large data response, timed from the first row until the reader has the
// whole message: rows of ten short values through cp_SetAttributeValues (or
// cp_SetAttributeRows) and cp_SendData, against one write of the same bytes
// built beforehand (the limit). Everything runs on one CPU, as on a busy
// host, so the reader's copy of the bytes counts as much as the writer's.
// Library and write alternate in pairs; each pair gives a ratio (write time
// / library time), and the median of the ratios is printed with the
// medians of the times.
//
// Usage: bench_whole_answer [pairs=9] [rows=100000] [rows per call=1]
// The raw bytes are the library's own first response, so the reader checks
// that every library response has their length.

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "cpci/CPCIInternal.h"
#include "cpci/cpci.h"
#include "util/String.h"

namespace {

const char* const kRow[10] = {"12345", "abcde", "00001", "x-y-z", "66666",
                              "Epoch", "ready", "31415", "node1", "up"};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_whole_answer: %s\n", what);
  std::exit(1);
}

// The agent's end: a thread that reads whatever arrives and tells the timer
// when a message of the awaited length is complete.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), thread_(&Reader::run, this) {}
  ~Reader() { thread_.join(); }

  // Waits until `bytes` more bytes have arrived since the last wait.
  void await(size_t bytes) {
    std::unique_lock<std::mutex> hold(mutex_);
    done_.wait(hold, [&] { return received_ >= bytes; });
    received_ -= bytes;
  }
  // The first two messages once whole, else what has come of them.
  std::string kept() {
    std::lock_guard<std::mutex> hold(mutex_);
    return kept_;
  }

 private:
  void run() {
    // As the agent peer reads: 64 KiB at a time.
    static char sink[65536];
    for (;;) {
      ssize_t n = recv(fd_, sink, sizeof sink, 0);
      if (n <= 0) return;
      std::lock_guard<std::mutex> hold(mutex_);
      if (keeping_) {
        kept_.append(sink, static_cast<size_t>(n));
        // The registration and the first response, each one line.
        if (kept_.back() == '\n' &&
            std::count(kept_.begin(), kept_.end(), '\n') == 2)
          keeping_ = false;
      }
      received_ += static_cast<size_t>(n);
      done_.notify_one();
    }
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable done_;
  size_t received_ = 0;
  bool keeping_ = true;
  std::string kept_;
  std::thread thread_;
};

int agentFd = -1;
long nextId = 1000000;  // every id has seven digits: every response one length

std::string takeRequest() {
  std::string id = std::to_string(nextId++);
  std::string request = "<dataRequest id=\"" + id +
                        "\"><attrGroup name=\"Epoch\"/></dataRequest>\n";
  if (send(agentFd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    fail("send failed");
  cp_Request* received = nullptr;
  if (cp_WaitForRequest(&received) != 0 || received->type != CP_COLLECTDATA)
    fail("no data request");
  cp_FreeRequest(received);
  return id;
}

void answer(const std::string& id, int rows, int perCall) {
  if (perCall <= 1) {
    for (int r = 0; r < rows; r++)
      if (cp_SetAttributeValues(const_cast<const char**>(kRow), 10,
                                id.c_str()) != 0)
        fail("cp_SetAttributeValues failed");
  } else {
    std::string values;  // each value followed by its NUL, row after row
    for (int r = 0; r < perCall; r++)
      for (const char* value : kRow) values.append(value, strlen(value) + 1);
    for (int r = 0; r < rows; r += perCall)
      if (cp_SetAttributeRows(values.data(), 10, std::min(perCall, rows - r),
                              id.c_str()) != 0)
        fail("cp_SetAttributeRows failed");
  }
  if (cp_SendData(id.c_str()) != 0) fail("cp_SendData failed");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = argc > 1 ? std::atoi(argv[1]) : 9;
  int rows = argc > 2 ? std::atoi(argv[2]) : 100000;
  int perCall = argc > 3 ? std::atoi(argv[3]) : 1;
  if (pairs < 1 || rows < 1) fail("usage: [pairs] [rows] [rows per call]");

  // Pinned before any thread starts, so that all of them share the CPU.
  int cpu = sched_getcpu();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu < 0 ? 0 : cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) fail("cannot pin");

  int port = 0;
  int listener = listenOnLoopback(&port);
  if (listener < 0) fail("no listener");
  cp_setPort(port);
  if (cp_OpenConnection() != 0) fail("cannot connect");
  agentFd = acceptWithoutDelay(listener);
  int groupHandle = 0;
  if (agentFd < 0 || cp_RegisterAttrGroup("Epoch", 1, &groupHandle) != 0 ||
      cp_RegistrationComplete() != 0)
    fail("cannot register");

  std::vector<double> libraryTimes, writeTimes, ratios;
  {
    Reader reader(agentFd);
    // The registration, then a first response whose bytes become the write's.
    answer(takeRequest(), rows, perCall);
    std::string first;
    while ((first = reader.kept()).empty() || first.back() != '\n' ||
           std::count(first.begin(), first.end(), '\n') != 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    size_t registration = first.find('\n') + 1;
    size_t bytes = first.size() - registration;
    reader.await(first.size());
    VXR::String message(static_cast<int>(bytes));
    message.append(first.c_str() + registration, static_cast<int>(bytes));

    for (int p = 0; p < pairs; p++) {
      double library = 0, write = 0;
      for (int turn = 0; turn < 2; turn++) {
        bool libraryTurn = (turn == 0) == (p % 2 == 0);
        std::string id = libraryTurn ? takeRequest() : std::string();
        auto start = std::chrono::steady_clock::now();
        if (libraryTurn) {
          answer(id, rows, perCall);
        } else if (!cpci::clientSocket->write(&message)) {
          fail("write failed");
        }
        reader.await(bytes);
        double seconds = std::chrono::duration<double>(
                             std::chrono::steady_clock::now() - start)
                             .count();
        (libraryTurn ? library : write) = seconds;
      }
      libraryTimes.push_back(library);
      writeTimes.push_back(write);
      ratios.push_back(write / library);
      std::printf("pair %d: library %.3f ms, write %.3f ms, ratio %.3f\n", p,
                  library * 1e3, write * 1e3, write / library);
    }
    cp_CloseConnection();
  }
  std::printf(
      "%d rows (%d a call), %d pairs: library %.3f ms, write %.3f ms "
      "(medians); ratio median %.3f\n",
      rows, perCall < 1 ? 1 : perCall, pairs, median(libraryTimes) * 1e3,
      median(writeTimes) * 1e3, median(ratios));
  close(agentFd);
  close(listener);
  return 0;
}
