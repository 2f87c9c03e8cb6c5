// JsonPrinter: shows the run as JSON lines, one object per event.
//
// Every object has a "type". Texts that come from the wire stay JSON
// strings (ids and versions too), but for result codes ("rc"), which are
// numbers unless the provider wrote one that is not; absent attributes are
// null, and every received message carries its "raw" text.
//
// Thread-safety: none; see Printer.
#ifndef CPCI_AGENT_JSONPRINTER_H_
#define CPCI_AGENT_JSONPRINTER_H_

#include <ostream>

#include "Printer.h"

class JsonPrinter : public Printer {
 public:
  // `verbose` adds a "sent" object for every message the agent sends.
  JsonPrinter(std::ostream& out, bool verbose) : out_(out), verbose_(verbose) {}

  void listening(int port) override;
  void providerStarted(pid_t pid,
                       const std::vector<std::string>& argv) override;
  void connected() override;
  void sent(const Command& command, const std::string& xml,
            bool implicit) override;
  void received(const ProviderMessage& message, Match match) override;
  void note(const std::string& text) override;
  void failure(const std::string& reason) override;
  void closed(size_t partialBytes) override;
  void exited(pid_t pid, int status, bool killedByAgent) override;
  void summary(const Summary& summary) override;
  // Never shown: the output is for a script.
  void benchProgress(const std::string&, long long, long long,
                     double) override {}
  void benchResult(const BenchResult& result) override;
  void checkPassed(const std::string& where, const std::string& id,
                   const std::optional<std::string>& group,
                   const std::string& what) override;

 private:
  void emit(const std::string& line);
  std::ostream& out_;
  bool verbose_;
};

#endif  // CPCI_AGENT_JSONPRINTER_H_
