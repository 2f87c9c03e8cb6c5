// TextPrinter: shows the run for a person reading a terminal.
//
// Lines the agent sends start with "->", what the provider sends with "<-",
// and the agent's own reports with "agent:". Details of a message (table
// rows, groups, filter items, notes) follow it, indented.
//
// Thread-safety: none; see Printer.
#ifndef CPCI_AGENT_TEXTPRINTER_H_
#define CPCI_AGENT_TEXTPRINTER_H_

#include <ostream>

#include "Printer.h"

class TextPrinter : public Printer {
 public:
  // `verbose` adds the XML text of every message sent and received.
  // `terminal` says that `out` is a terminal: only then is the progress of
  // a bench shown, on one line that each update overwrites.
  TextPrinter(std::ostream& out, bool verbose, bool terminal = false)
      : out_(out), verbose_(verbose), terminal_(terminal) {}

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
  void benchProgress(const std::string& group, long long answered,
                     long long count, double seconds) override;
  void benchResult(const BenchResult& result) override;
  void checkPassed(const std::string& where, const std::string& id,
                   const std::optional<std::string>& group,
                   const std::string& what) override;

  // The command written back as a scenario line, with its defaults filled
  // in (ids, request-started ids).
  static std::string describe(const Command& command);
  // `word` quoted when a scenario line would need it.
  static std::string quoteWord(const std::string& word);

 private:
  void emit(const std::string& text);
  void clearProgress();
  std::ostream& out_;
  bool verbose_;
  bool terminal_;
  size_t progressWidth_ = 0;  // of the progress line shown, 0 for none
};

#endif  // CPCI_AGENT_TEXTPRINTER_H_
