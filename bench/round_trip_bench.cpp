// Round trip of one data request at a time, over loopback: this program
// plays the agent and times how many requests per second a provider built
// on the library answers, against a provider that reads the request from a
// raw socket and sends the same bytes back. The two run side by side in one
// process: blocks of requests go to each in turn, so a change in the
// machine's load falls on both.
//
// The agent and both providers are pinned to one CPU; left to the
// scheduler, the choice of cores moves a run by far more than the library
// costs. The raw provider's answer is the library's answer to the first
// request with the id replaced, and every answer from either provider is
// compared with the expected bytes.
//
// Usage: bench_round_trip [runs=3] [blocks=20] [requests per block=2000]
// Prints each run's ratio (library rate / raw rate) and their median.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "cpci/cpci.h"

namespace {

const char* const kRow[10] = {"12345", "abcde", "00001", "x-y-z", "66666",
                              "Epoch", "ready", "31415", "node1", "up"};
const int kGroupHandle = 0;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_round_trip: %s\n", what);
  std::exit(1);
}

void sendAll(int fd, const char* text, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, text, size, MSG_NOSIGNAL);
    if (n <= 0) fail("send failed");
    text += n;
    size -= static_cast<size_t>(n);
  }
}

// Reads one newline-ended message from `fd` into `message`, keeping what
// follows in `pending`. False at the end of the stream.
bool readLine(int fd, std::string* pending, std::string* message) {
  for (;;) {
    size_t end = pending->find('\n');
    if (end != std::string::npos) {
      message->assign(*pending, 0, end + 1);
      pending->erase(0, end + 1);
      return true;
    }
    char chunk[4096];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending->append(chunk, static_cast<size_t>(n));
  }
}

// The provider as examples/provider.c answers, with one row of ten values.
void libraryProvider(int port) {
  cp_setPort(port);
  if (cp_OpenConnection() != 0 ||
      cp_RegisterAttrGroup("Epoch", 1, &kGroupHandle) != 0 ||
      cp_RegistrationComplete() != 0)
    fail("library provider could not register");
  for (;;) {
    cp_Request* request = nullptr;
    if (cp_WaitForRequest(&request) != 0) fail("cp_WaitForRequest failed");
    int type = request->type;
    if (type == CP_COLLECTDATA) {
      const char* id = request->requestId;
      if (cp_SetAttributeValues(const_cast<const char**>(kRow), 10, id) != 0 ||
          cp_SendData(id) != 0)
        fail("library provider could not answer");
    }
    cp_FreeRequest(request);
    if (type == CP_SHUTDOWN) break;
  }
  cp_CloseConnection();
}

// What a provider without the library does at the least: finds the id in
// the request and sends the answer around it in one write.
struct RawAnswer {
  std::string before;  // the answer up to the id
  std::string after;   // the answer after the id, with its newline
};

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    fail("raw provider could not connect");
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

void rawProvider(int port, const RawAnswer* answer) {
  int fd = connectTo(port);
  std::vector<char> out(answer->before.size() + answer->after.size() + 64);
  std::memcpy(out.data(), answer->before.data(), answer->before.size());
  char in[4096];
  size_t have = 0;
  for (;;) {
    char* end = static_cast<char*>(std::memchr(in, '\n', have));
    if (end == nullptr) {
      if (have == sizeof in) fail("raw provider: request too long");
      ssize_t n = recv(fd, in + have, sizeof in - have, 0);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
      continue;
    }
    if (std::strncmp(in, "<shutdown/>", 11) == 0) break;
    const char* id = static_cast<const char*>(memmem(in, have, "id=\"", 4));
    if (id == nullptr) fail("raw provider: request without id");
    id += 4;
    const char* idEnd =
        static_cast<const char*>(std::memchr(id, '"', end - id));
    size_t idLength = static_cast<size_t>(idEnd - id);
    char* p = out.data() + answer->before.size();
    std::memcpy(p, id, idLength);
    p += idLength;
    std::memcpy(p, answer->after.data(), answer->after.size());
    p += answer->after.size();
    sendAll(fd, out.data(), static_cast<size_t>(p - out.data()));
    size_t used = static_cast<size_t>(end + 1 - in);
    std::memmove(in, end + 1, have - used);
    have -= used;
  }
  close(fd);
}

// The agent's end of one provider's connection.
class Agent {
 public:
  Agent() {
    listener_ = listenOnLoopback(&port_);
    if (listener_ < 0) fail("no listener");
  }
  ~Agent() {
    if (fd_ >= 0) close(fd_);
    close(listener_);
  }
  int port() const { return port_; }

  void accept() {
    fd_ = acceptWithoutDelay(listener_);
    if (fd_ < 0) fail("accept failed");
  }

  std::string readMessage() {
    std::string message;
    if (!readLine(fd_, &pending_, &message)) fail("provider went away");
    return message;
  }

  // Sends request `id` and returns the answer.
  const std::string& ask(long id) {
    int n = std::snprintf(request_, sizeof request_,
                          "<dataRequest id=\"%ld\"><attrGroup "
                          "name=\"Epoch\"/></dataRequest>\n",
                          id);
    sendAll(fd_, request_, static_cast<size_t>(n));
    if (!readLine(fd_, &pending_, &answer_)) fail("provider went away");
    return answer_;
  }

  void shutdown() {
    sendAll(fd_, "<shutdown/>\n", 12);
    char chunk[4096];
    while (recv(fd_, chunk, sizeof chunk, 0) > 0) {
    }
  }

 private:
  int listener_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::string pending_;
  std::string answer_;
  char request_[128];
};

// Sends `count` requests from `firstId` on and checks every answer against
// `expected` (before + id + after). Returns the seconds taken.
double block(Agent* agent, long firstId, int count, const RawAnswer& expected) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; i++) {
    long id = firstId + i;
    const std::string& got = agent->ask(id);
    std::string idText = std::to_string(id);
    if (got.size() !=
            expected.before.size() + idText.size() + expected.after.size() ||
        got.compare(0, expected.before.size(), expected.before) != 0 ||
        got.compare(expected.before.size(), idText.size(), idText) != 0 ||
        got.compare(expected.before.size() + idText.size(), std::string::npos,
                    expected.after) != 0)
      fail("an answer differs from the expected bytes");
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  int blocks = argc > 2 ? std::atoi(argv[2]) : 20;
  int perBlock = argc > 3 ? std::atoi(argv[3]) : 2000;
  if (runs < 1 || blocks < 1 || perBlock < 1) fail("bad arguments");

  // Pinned before the providers start, so their threads inherit the CPU.
  int cpu = sched_getcpu();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu < 0 ? 0 : cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) fail("cannot pin");

  Agent libraryAgent;
  std::thread library(libraryProvider, libraryAgent.port());
  libraryAgent.accept();
  libraryAgent.readMessage();  // the registration

  // The raw provider's answer, taken from the library's first one.
  RawAnswer answer;
  {
    const long id = 999999;
    std::string first = libraryAgent.ask(id);
    std::string marker = "id=\"" + std::to_string(id) + "\"";
    size_t at = first.find(marker);
    if (at == std::string::npos) fail("no id in the library's answer");
    answer.before = first.substr(0, at + 4);
    answer.after = first.substr(at + 4 + std::to_string(id).size());
  }
  Agent rawAgent;
  std::thread raw(rawProvider, rawAgent.port(), &answer);
  rawAgent.accept();

  std::vector<double> ratios;
  long id = 1000000;
  // A first block of each warms caches and buffers.
  block(&libraryAgent, id, perBlock, answer);
  block(&rawAgent, id, perBlock, answer);
  for (int run = 0; run < runs; run++) {
    double librarySeconds = 0;
    double rawSeconds = 0;
    for (int b = 0; b < blocks; b++) {
      id += perBlock;
      librarySeconds += block(&libraryAgent, id, perBlock, answer);
      rawSeconds += block(&rawAgent, id, perBlock, answer);
    }
    double requests = static_cast<double>(blocks) * perBlock;
    double ratio = rawSeconds / librarySeconds;
    ratios.push_back(ratio);
    std::printf(
        "run %d: library %.3f us/request, raw %.3f us/request, ratio %.3f\n",
        run + 1, librarySeconds / requests * 1e6, rawSeconds / requests * 1e6,
        ratio);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf(
      "cpu %d, %d runs of %d blocks of %d requests: median ratio %.3f\n", cpu,
      runs, blocks, perBlock, ratios[ratios.size() / 2]);

  libraryAgent.shutdown();
  rawAgent.shutdown();
  library.join();
  raw.join();
  return 0;
}
