// Answering data requests: rows per second through cp_SetAttributeValues and
// cp_SendData to a loopback peer that reads and discards, beside the same
// bytes built beforehand and handed to the socket in one write (the limit
// the library can approach). Rows have ten short values.
//
// The counter "reallocs" counts the response buffer's reallocations after
// the first response of each run: a single-threaded provider keeps its
// buffer, so it must stay 0.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Loopback.h"
#include "cpci/CPCIInternal.h"
#include "cpci/cpci.h"
#include "transport/ClientSocket.h"
#include "util/String.h"

namespace {

const char* const kRow[10] = {"12345", "abcde", "00001", "x-y-z", "66666",
                              "Epoch", "ready", "31415", "node1", "up"};

int agentFd = -1;
long nextId = 1;
int pendingFirst = 0;  // the first id of the requests waiting to be answered
int pendingCount = 0;

std::atomic<bool> counting{false};
std::atomic<long> reallocations{0};

void* countingRealloc(void* p, size_t n) {
  if (counting.load(std::memory_order_relaxed)) reallocations++;
  return std::realloc(p, n);
}

// Reads and discards whatever the provider sends until it closes.
void discardAll(int fd) {
  static char sink[1 << 20];
  while (recv(fd, sink, sizeof sink, 0) > 0) {
  }
}

// Has the agent send `count` data requests and waits for all of them, so
// that the timed loop finds outstanding ids to answer.
void fetchRequests(int count) {
  std::string batch;
  pendingFirst = static_cast<int>(nextId);
  for (int i = 0; i < count; i++)
    batch += "<dataRequest id=\"" + std::to_string(nextId++) +
             "\"><attrGroup name=\"Epoch\"/></dataRequest>\n";
  size_t done = 0;
  while (done < batch.size()) {
    ssize_t n =
        send(agentFd, batch.data() + done, batch.size() - done, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  for (int i = 0; i < count; i++) {
    cp_Request* request = nullptr;
    if (cp_WaitForRequest(&request) != 0 || request->type != CP_COLLECTDATA)
      std::abort();
    cp_FreeRequest(request);
  }
  pendingCount = count;
}

std::string takeId(benchmark::State& state) {
  if (pendingCount == 0) {
    state.PauseTiming();
    fetchRequests(200);
    state.ResumeTiming();
  }
  pendingCount--;
  return std::to_string(pendingFirst++);
}

void BM_LibraryAnswer(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  reallocations = 0;
  bool first = true;
  double composeSeconds = 0;
  double sendSeconds = 0;
  for (auto _ : state) {
    std::string id = takeId(state);
    counting = !first;
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rows; r++) {
      if (cp_SetAttributeValues(const_cast<const char**>(kRow), 10,
                                id.c_str()) != 0)
        state.SkipWithError("cp_SetAttributeValues failed");
    }
    auto composed = std::chrono::steady_clock::now();
    if (cp_SendData(id.c_str()) != 0) state.SkipWithError("cp_SendData failed");
    auto sent = std::chrono::steady_clock::now();
    composeSeconds += std::chrono::duration<double>(composed - start).count();
    sendSeconds += std::chrono::duration<double>(sent - composed).count();
    counting = false;
    first = false;
  }
  state.counters["rows"] =
      benchmark::Counter(static_cast<double>(rows) * state.iterations(),
                         benchmark::Counter::kIsRate);
  state.counters["reallocs"] =
      static_cast<double>(reallocations.load(std::memory_order_relaxed));
  // Where the time goes: adding the rows, and cp_SendData (the write).
  state.counters["add_us"] = benchmark::Counter(
      composeSeconds * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["send_us"] =
      benchmark::Counter(sendSeconds * 1e6, benchmark::Counter::kAvgIterations);
}

// The same response, built once, sent with one write per iteration.
void BM_PrebuiltWrite(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  VXR::String message(64);
  message.append("<dataResponse id=\"1000000\"><attrGroup name=\"Epoch\">");
  for (int r = 0; r < rows; r++)
    buildInstanceXMLSegment(&message, const_cast<const char**>(kRow), 10);
  message.append("</attrGroup></dataResponse>\n");
  for (auto _ : state) {
    if (!cpci::clientSocket->write(&message))
      state.SkipWithError("write failed");
  }
  state.counters["rows"] =
      benchmark::Counter(static_cast<double>(rows) * state.iterations(),
                         benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(message.length) *
                          state.iterations());
}

BENCHMARK(BM_LibraryAnswer)->Arg(1)->Arg(100)->Arg(100000)->UseRealTime();
BENCHMARK(BM_PrebuiltWrite)->Arg(1)->Arg(100)->Arg(100000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int listener = listenOnLoopback(&port);
  if (listener < 0) {
    std::perror("listener");
    return 1;
  }
  cp_setPort(port);
  if (cp_OpenConnection() != 0) return 1;
  agentFd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  int groupHandle = 0;
  if (agentFd < 0 || cp_RegisterAttrGroup("Epoch", 1, &groupHandle) != 0 ||
      cp_RegistrationComplete() != 0)
    return 1;
  std::thread reader(discardAll, agentFd);
  VXR::stringRealloc = countingRealloc;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  cp_CloseConnection();
  reader.join();
  close(agentFd);
  close(listener);
  return 0;
}
