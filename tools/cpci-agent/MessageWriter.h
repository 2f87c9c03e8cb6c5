// MessageWriter: composes the messages the agent sends to a provider.
//
// Every attribute value is escaped, so a scenario can carry any text in a
// value without breaking the message or its framing. Each message is one
// line ending with '>' and a newline.
//
// Thread-safety: stateless; callable from any thread.
#ifndef CPCI_AGENT_MESSAGEWRITER_H_
#define CPCI_AGENT_MESSAGEWRITER_H_

#include <string>

#include "Command.h"

class MessageWriter {
 public:
  // `value` with & < > " ' written as &amp; &lt; &gt; &quot; &apos;, and
  // line feed and carriage return as &#10; and &#13; so that a message stays
  // on one line.
  static std::string escape(const std::string& value);

  // The message for a command that sends one (started, stopped, request,
  // task, connection, respond, shutdown, raw), newline included. A respond
  // command must have its id and group filled in. Returns "" for commands
  // that send nothing.
  static std::string build(const Command& command);
};

#endif  // CPCI_AGENT_MESSAGEWRITER_H_
