// A whole provider answering data requests: the C loop (cp_WaitForRequest,
// cp_SetAttributeValues per row, cp_SendData, cp_FreeRequest) against the
// same provider written with cpci.hpp (Provider::run and Rows::add), both
// on a thread of their own, talking to a loopback peer in the benchmark's
// thread. Each iteration sends a batch of data requests in one write and
// reads every answer; rows have the ten short values of bench_answer.
//
// Compare BM_CProvider and BM_CppProvider for the same argument
// (BM_CppProviderValues shows the general form of a row): "rows" is
// rows per second of wall time, "rows_cpu" rows per second of the provider
// thread's own CPU time, which a busy machine disturbs much less. The C++
// interface should cost nothing measurable per row.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "Loopback.h"
#include "cpci/cpci.h"
#include "cpci/cpci.hpp"

namespace {

const char* const kRow[10] = {"12345", "abcde", "00001", "x-y-z", "66666",
                              "Epoch", "ready", "31415", "node1", "up"};
const int kGroupHandle = 0;

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

// The C provider, as examples/provider.c answers: every request in full,
// until shutdown.
void runCProvider(int port, int rows, double* cpuSeconds) {
  double start = threadCpuSeconds();
  cp_setPort(port);
  if (cp_OpenConnection() != 0 ||
      cp_RegisterAttrGroup("Epoch", 1, &kGroupHandle) != 0 ||
      cp_RegistrationComplete() != 0)
    std::abort();
  cp_setPort(-1);
  for (;;) {
    cp_Request* request = nullptr;
    if (cp_WaitForRequest(&request) != 0) std::abort();
    int type = request->type;
    if (type == CP_COLLECTDATA) {
      const char* id = request->requestId;
      int rc = 0;
      for (int r = 0; r < rows && rc == 0; r++)
        rc = cp_SetAttributeValues(const_cast<const char**>(kRow), 10, id);
      if (rc == 0)
        rc = cp_SendData(id);
      else
        cp_SendError(1, id);
      if (rc != 0) std::abort();
    }
    cp_FreeRequest(request);
    if (type == CP_SHUTDOWN) break;
  }
  cp_CloseConnection();
  *cpuSeconds = threadCpuSeconds() - start;
}

void runCppProvider(int port, int rows, double* cpuSeconds) {
  double start = threadCpuSeconds();
  cpci::Provider provider;
  provider.port(port).data(
      "Epoch", 1, [rows](const cpci::Request&, cpci::Rows& answer) {
        for (int r = 0; r < rows; r++)
          answer.add({kRow[0], kRow[1], kRow[2], kRow[3], kRow[4], kRow[5],
                      kRow[6], kRow[7], kRow[8], kRow[9]});
      });
  if (provider.run() != 0) std::abort();
  *cpuSeconds = threadCpuSeconds() - start;
}

// The same with the general form of a row: nine C strings and a number, so
// that every value goes through cpci::Value.
void runCppProviderValues(int port, int rows, double* cpuSeconds) {
  double start = threadCpuSeconds();
  cpci::Provider provider;
  provider.port(port).data(
      "Epoch", 1, [rows](const cpci::Request&, cpci::Rows& answer) {
        for (int r = 0; r < rows; r++)
          answer.add({kRow[0], kRow[1], kRow[2], kRow[3], kRow[4], kRow[5],
                      kRow[6], kRow[7], kRow[8], r});
      });
  if (provider.run() != 0) std::abort();
  *cpuSeconds = threadCpuSeconds() - start;
}

// The agent's side: a listener, the accepted connection, and the requests.
class Peer {
 public:
  Peer() {
    listener_ = listenOnLoopback(&port_);
    if (listener_ < 0) std::abort();
  }
  ~Peer() {
    if (fd_ >= 0) close(fd_);
    close(listener_);
  }
  int port() const { return port_; }

  // Accepts the provider and reads its registration.
  void accept() {
    fd_ = acceptWithoutDelay(listener_);
    if (fd_ < 0) std::abort();
    readMessages(1);
  }

  void send(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n =
          ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
  }

  // Reads until `count` messages have ended. Every message ends with the
  // only raw newline it holds (values escape theirs).
  void readMessages(int count) {
    static char chunk[1 << 20];
    while (count > 0) {
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) std::abort();
      for (const char* p = chunk; (p = static_cast<const char*>(std::memchr(
                                       p, '\n', chunk + n - p))) != nullptr;
           p++)
        count--;
    }
  }

  // Waits for the provider to close the connection.
  void drain() {
    char chunk[4096];
    while (recv(fd_, chunk, sizeof chunk, 0) > 0) {
    }
  }

 private:
  int listener_ = -1;
  int fd_ = -1;
  int port_ = 0;
};

// How many requests go out at once: enough that the provider rarely waits
// for the peer, few enough that a batch of answers stays below 64 MB.
int batchFor(int rows) { return rows >= 10000 ? 1 : rows >= 100 ? 16 : 64; }

void answerBatches(benchmark::State& state,
                   const std::function<void(int, int, double*)>& provider) {
  const int rows = static_cast<int>(state.range(0));
  const int batch = batchFor(rows);
  Peer peer;
  double cpuSeconds = 0;
  std::thread thread(provider, peer.port(), rows, &cpuSeconds);
  peer.accept();
  std::string requests;
  for (int i = 0; i < batch; i++)
    requests += "<dataRequest id=\"" + std::to_string(1000000 + i) +
                "\"><attrGroup name=\"Epoch\"/></dataRequest>\n";
  for (auto _ : state) {
    peer.send(requests);
    peer.readMessages(batch);
  }
  peer.send("<shutdown/>\n");
  peer.drain();
  thread.join();
  double total = static_cast<double>(rows) * batch *
                 static_cast<double>(state.iterations());
  state.counters["rows"] =
      benchmark::Counter(total, benchmark::Counter::kIsRate);
  state.counters["rows_cpu"] = cpuSeconds > 0 ? total / cpuSeconds : 0;
}

void BM_CProvider(benchmark::State& state) {
  answerBatches(state, runCProvider);
}

void BM_CppProvider(benchmark::State& state) {
  answerBatches(state, runCppProvider);
}

void BM_CppProviderValues(benchmark::State& state) {
  answerBatches(state, runCppProviderValues);
}

BENCHMARK(BM_CProvider)->Arg(1)->Arg(100)->Arg(100000)->UseRealTime();
BENCHMARK(BM_CppProvider)->Arg(1)->Arg(100)->Arg(100000)->UseRealTime();
BENCHMARK(BM_CppProviderValues)->Arg(1)->Arg(100)->Arg(100000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
