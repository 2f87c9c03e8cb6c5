// ProviderMessage: one message received from the provider, decoded.
//
// decode() reads the raw text and fills the fields that belong to its type;
// what it finds odd but can still read (a missing attribute, an element in
// the wrong place) goes into `notes`, so a person sees it next to the
// message.
//
// Thread-safety: a value type.
#ifndef CPCI_AGENT_PROVIDERMESSAGE_H_
#define CPCI_AGENT_PROVIDERMESSAGE_H_

#include <optional>
#include <string>
#include <vector>

#include "Command.h"

enum class MessageType {
  kRegister,    // cpciRegister
  kResponse,    // dataResponse (rows or an error code)
  kRequest,     // dataRequest of the provider's own
  kEvent,       // pureEvent (one row or an error code)
  kTaskResult,  // taskResponse
  kUnknown,     // well-formed, but no message the agent knows
  kMalformed,   // not well-formed
};

struct RegisteredGroup {
  std::string name;
  std::optional<std::string> version;
};

struct TaskOutput {
  std::optional<std::string> value;
  std::optional<std::string> inst;
};

struct ProviderMessage {
  MessageType type = MessageType::kMalformed;
  std::string raw;      // as received, without the final newline
  std::string element;  // name of the outermost element; "" when malformed
  std::string error;    // kMalformed: what is wrong

  std::optional<std::string> id;               // response request taskresult
  std::optional<std::string> group;            // response request event
  std::optional<std::string> subnode;          // response request event
  std::optional<std::string> rc;               // error code; task result code
  std::optional<std::string> version;          // register: protocol version
  bool threaded = false;                       // register
  std::vector<RegisteredGroup> groups;         // register
  std::vector<std::vector<std::string>> rows;  // response event
  std::vector<FilterItem> filters;             // request
  std::vector<TaskOutput> outputs;             // taskresult
  std::vector<std::string> notes;

  static ProviderMessage decode(const std::string& raw);

  // The short name of a type, as used in the JSON output and in messages:
  // register, response, request, event, taskresult, unknown, malformed.
  static const char* typeName(MessageType type);
};

#endif  // CPCI_AGENT_PROVIDERMESSAGE_H_
