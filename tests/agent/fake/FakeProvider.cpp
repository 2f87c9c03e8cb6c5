// A small provider for the agent's end-to-end tests. It speaks the provider
// side of the protocol with the agent's own reader and escaping, and
// misbehaves on request:
//
//   --group NAME:VER    register a group (repeatable; default Epoch:1)
//   --threaded          register as multi-threaded
//   --silent GROUP      never answer data requests for GROUP
//   --error GROUP:RC    answer data requests for GROUP with error RC
//   --crash GROUP       kill itself on a data request for GROUP
//   --event-on-start    send an event for every request-started notification
//   --ask GROUP         after registering, send a data request of its own
//   --send TEXT         send TEXT and a newline with the registration
//   --exit N            exit status after shutdown (default 0)
//   --check-fds         exit 9 at once if any descriptor above 2 is open
//   --linger            ignore shutdown, and stay 30 s after the agent leaves
//   --delay MS          wait MS milliseconds before answering a data request
//   --twice             answer every data request twice
//   --around            send an event "before" and one "after" each answer
//                       to a data request, all in one write
//   --hold N            answer data requests only once N of them wait, the
//                       newest first, after making sure for 100 ms that no
//                       further request comes; exit 7 when one does
//   --flood KIND:N      after registering, send N messages of one kind:
//                       event, request (data requests of its own) or answer
//                       (data responses to requests never sent)
//
// A data request is answered with three rows: [id, group, a tricky text],
// [requestStartedID, subnode, a text with a tab], and the filter items of
// the last request-started notification for the group as NAME=VALUE.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "MessageWriter.h"
#include "XmlReader.h"

namespace {

struct Config {
  std::vector<std::pair<std::string, std::string>> groups;
  bool threaded = false;
  std::set<std::string> silent, crash;
  std::map<std::string, std::string> errors;
  bool eventOnStart = false;
  std::string ask, send;
  int exitStatus = 0;
  bool checkFds = false;
  bool linger = false;
  int delayMs = 0;
  bool twice = false;
  bool around = false;
  size_t hold = 0;
  std::string floodKind;
  long floodCount = 0;
};

int sock = -1;

void sendText(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n =
        ::send(sock, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) _exit(4);
    done += static_cast<size_t>(n);
  }
}

bool readMessage(std::string* buffer, std::string* message) {
  char chunk[4096];
  while (true) {
    size_t end = buffer->find(">\n");
    if (end != std::string::npos) {
      *message = buffer->substr(0, end + 1);
      buffer->erase(0, end + 2);
      return true;
    }
    ssize_t n = recv(sock, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer->append(chunk, static_cast<size_t>(n));
  }
}

std::string esc(const std::string& s) { return MessageWriter::escape(s); }

std::string attr(const XmlElement& e, const char* name) {
  const std::string* v = e.attribute(name);
  return v ? *v : "";
}

std::string row(const std::vector<std::string>& values) {
  std::string out = "<in><al>";
  for (const std::string& v : values) out += "<a v=\"" + esc(v) + "\"/>";
  return out + "</al></in>";
}

bool otherDescriptorsOpen() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return false;
  bool found = false;
  while (dirent* d = readdir(dir)) {
    int fd = atoi(d->d_name);
    if (d->d_name[0] != '.' && fd > 2 && fd != dirfd(dir)) found = true;
  }
  closedir(dir);
  return found;
}

void answerDataRequest(const Config& cfg, const XmlElement& root,
                       const std::map<std::string, std::string>& startFilters) {
  std::string id = attr(root, "id"), group;
  for (const XmlElement& c : root.children)
    if (c.name == "attrGroup") group = attr(c, "name");
  if (cfg.silent.count(group)) return;
  if (cfg.crash.count(group)) kill(getpid(), SIGKILL);
  if (cfg.delayMs) usleep(static_cast<useconds_t>(cfg.delayMs) * 1000);
  std::string head = "<dataResponse id=\"" + esc(id) + "\"><attrGroup name=\"" +
                     esc(group) + "\">";
  auto err = cfg.errors.find(group);
  if (err != cfg.errors.end()) {
    sendText(head + "<error rc=\"" + err->second +
             "\"/></attrGroup></dataResponse>\n");
    return;
  }
  auto filters = startFilters.find(group);
  std::string body =
      row({id, group, "<\"quoted\" & 'single' \\ back>"}) +
      row({attr(root, "requestStartedID"), attr(root, "subnode"),
           "tab\there\nline"}) +
      row({filters == startFilters.end() ? "" : filters->second});
  std::string message = head + body + "</attrGroup></dataResponse>\n";
  if (cfg.around) {
    auto event = [&](const char* when) {
      return "<pureEvent><attrGroup name=\"" + esc(group) + "\">" +
             row({when}) + "</attrGroup></pureEvent>\n";
    };
    message = event("before") + message + event("after");
  }
  sendText(message);
  if (cfg.twice) sendText(message);
}

// Whether anything more is on its way within `ms` milliseconds: a message
// already read into `buffer`, or bytes on the socket.
bool moreArrives(const std::string& buffer, int ms) {
  if (buffer.find(">\n") != std::string::npos) return true;
  pollfd p = {sock, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// The n-th message of a flood.
std::string floodMessage(const std::string& kind, long n) {
  std::string id = std::to_string(n);
  if (kind == "request")
    return "<dataRequest id=\"" + id +
           "\"><attrGroup name=\"Epoch\"/><requestInfo name=\"N\" "
           "value=\"V\"/></dataRequest>\n";
  if (kind == "answer")
    return "<dataResponse id=\"u" + id + "\"><attrGroup name=\"Epoch\">" +
           row({id, "flood"}) + "</attrGroup></dataResponse>\n";
  return "<pureEvent><attrGroup name=\"Epoch\">" + row({id, "flood"}) +
         "</attrGroup></pureEvent>\n";
}

// Sends the flood in batches, so that it comes as fast as the agent reads.
void flood(const Config& cfg) {
  std::string batch;
  for (long n = 1; n <= cfg.floodCount; n++) {
    batch += floodMessage(cfg.floodKind, n);
    if (batch.size() >= 65536 || n == cfg.floodCount) {
      sendText(batch);
      batch.clear();
    }
  }
}

bool parseArgs(int argc, char** argv, Config* cfg) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    std::string v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--threaded") {
      cfg->threaded = true;
      continue;
    }
    if (a == "--event-on-start") {
      cfg->eventOnStart = true;
      continue;
    }
    if (a == "--check-fds") {
      cfg->checkFds = true;
      continue;
    }
    if (a == "--linger") {
      cfg->linger = true;
      continue;
    }
    if (a == "--twice") {
      cfg->twice = true;
      continue;
    }
    if (a == "--around") {
      cfg->around = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    i++;
    size_t colon = v.find(':');
    if (a == "--group" && colon != std::string::npos)
      cfg->groups.emplace_back(v.substr(0, colon), v.substr(colon + 1));
    else if (a == "--silent")
      cfg->silent.insert(v);
    else if (a == "--crash")
      cfg->crash.insert(v);
    else if (a == "--error" && colon != std::string::npos)
      cfg->errors[v.substr(0, colon)] = v.substr(colon + 1);
    else if (a == "--ask")
      cfg->ask = v;
    else if (a == "--send")
      cfg->send = v;
    else if (a == "--exit")
      cfg->exitStatus = atoi(v.c_str());
    else if (a == "--delay")
      cfg->delayMs = atoi(v.c_str());
    else if (a == "--hold")
      cfg->hold = static_cast<size_t>(atoi(v.c_str()));
    else if (a == "--flood" && colon != std::string::npos) {
      cfg->floodKind = v.substr(0, colon);
      cfg->floodCount = atol(v.c_str() + colon + 1);
    } else
      return false;
  }
  if (cfg->groups.empty()) cfg->groups.emplace_back("Epoch", "1");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  alarm(60);  // never outlive a broken test
  Config cfg;
  if (!parseArgs(argc, argv, &cfg)) return 2;
  if (cfg.checkFds && otherDescriptorsOpen()) return 9;
  const char* port = getenv("CP_PORT");
  if (!port) return 5;
  sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(atoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return 6;

  std::string reg = std::string("<cpciRegister ver=\"6\"") +
                    (cfg.threaded ? " threaded=\"1\"" : "") +
                    "><attrGroupList>";
  for (const auto& g : cfg.groups)
    reg += "<attrGroup name=\"" + g.first + "\" ver=\"" + g.second + "\"/>";
  // One write: the agent gets the extra text with the registration.
  sendText(reg + "</attrGroupList></cpciRegister>\n" +
           (cfg.send.empty() ? "" : cfg.send + "\n"));
  if (!cfg.ask.empty())
    sendText("<dataRequest id=\"268435456\"><attrGroup name=\"" + cfg.ask +
             "\"/><requestInfo name=\"N\" value=\"V\" op=\"EQ\" "
             "logicalOp=\"AND\"/></dataRequest>\n");
  flood(cfg);

  std::map<std::string, std::string> startFilters;
  std::vector<XmlElement> held;
  std::string buffer, message;
  while (readMessage(&buffer, &message)) {
    XmlElement root;
    std::string error;
    if (!XmlReader::parse(message, &root, &error)) return 8;
    if (root.name == "shutdown" && !cfg.linger) return cfg.exitStatus;
    if (root.name == "dataRequest" && cfg.hold > 0) {
      held.push_back(root);
      if (held.size() < cfg.hold) continue;
      if (moreArrives(buffer, 100)) return 7;
      for (auto it = held.rbegin(); it != held.rend(); ++it)
        answerDataRequest(cfg, *it, startFilters);
      held.clear();
    } else if (root.name == "dataRequest") {
      answerDataRequest(cfg, root, startFilters);
    } else if (root.name == "taskRequest") {
      std::string command;
      std::string user;
      for (const XmlElement& c : root.children)
        if (c.name == "task") {
          command = attr(c, "command");
          user = attr(c, "user");
        }
      sendText("<taskResponse id=\"" + esc(attr(root, "id")) +
               "\" rc=\"0\"><output value=\"" + esc("ran " + command) +
               "\" inst=\"" + esc(user) + "\"/></taskResponse>\n");
    } else if (root.name == "startRequestInfo") {
      std::string group = attr(root, "ag"), filters;
      for (const XmlElement& c : root.children)
        if (c.name == "requestInfo")
          filters += (filters.empty() ? "" : " ") + attr(c, "name") + "=" +
                     attr(c, "value");
      startFilters[group] = filters;
      if (cfg.eventOnStart)
        sendText("<pureEvent><attrGroup name=\"" + esc(group) + "\">" +
                 row({"started", attr(root, "requestStartedID")}) +
                 "</attrGroup></pureEvent>\n");
    } else if (root.name == "dataResponse") {
      size_t rows = 0;
      std::string group;
      for (const XmlElement& c : root.children) {
        if (c.name == "in") rows++;
        if (c.name == "attrGroup") group = attr(c, "name");
      }
      sendText("<pureEvent><attrGroup name=\"" + esc(group) + "\">" +
               row({"response", attr(root, "id"), std::to_string(rows)}) +
               "</attrGroup></pureEvent>\n");
    }
  }
  if (cfg.linger) sleep(30);
  return 0;
}
