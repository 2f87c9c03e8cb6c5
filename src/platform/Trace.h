// Trace service: diagnostic records by class, entry/exit events and dumps.
//
// Each traced source file defines one trace unit with TRC_DEFINE_UNIT, and
// each traced function opens with TRC_ENTER, which defines the function's
// static record and fetches its flag word once per call. The flag word is
// cached in the record together with the generation it was fetched at, so a
// function whose classes are off costs one compare of the generation word.
//
// Settings come from the environment on first use: CP_TRACE (classes),
// CP_TRACE_FILE (destination), CP_TRACE_FILE_MAX (size at which the file is
// rotated) and CP_TRACE_CONTROL (a file whose first line overrides the
// classes while the program runs). Each may be changed while the program
// runs with the matching TRC_Set function; a change of classes bumps the
// generation word.
//
// Thread-safety: every function here may be called from any thread, also
// during static initialisation. A record is one write() of one line, so
// records of several threads never mix within a line; a record cut short
// (a full disk) still ends its line. Writing a record never raises SIGPIPE
// and never uses descriptors 0 to 2 for files of its own. Only a control
// file starts a thread of the service's own; it blocks every signal, so
// signals reach the program's threads as before.
#ifndef CPCI_PLATFORM_TRACE_H_
#define CPCI_PLATFORM_TRACE_H_

#include <atomic>
#include <cstdint>
#include <string>

// The four class bits. No other bit is tested.
constexpr unsigned TRC_DETAIL = 0x01;
constexpr unsigned TRC_STATE = 0x10;
constexpr unsigned TRC_FLOW = 0x40;
constexpr unsigned TRC_ERROR = 0x80;

// Event kinds of TRC_Event.
constexpr int TRC_EVENT_ENTRY = 0;
constexpr int TRC_EVENT_EXIT_VALUE = 1;
constexpr int TRC_EVENT_EXIT = 2;

// The generation word all units share; bumped by every settings change. It
// starts at 1 and never returns to 0, so a record whose cache is still zero
// fetches its flag word on its first call.
extern std::atomic<uint32_t> TRC_generation;

// Returns the build-identification record: 18 information texts, then 7
// comment texts, then NULL; each text reads "label: value". Every unit refers
// to it. The texts are static.
const char* const* TRC_BuildInfo();

// One per traced source file; a constant, so usable before main.
struct TRC_Unit {
  const char* fileName;
  const char* buildDate;
  const char* buildTime;
  const char* revision;
  const char* component;              // "vxr" in every unit
  const char* const* (*buildInfo)();  // the build-identification record
  std::atomic<uint32_t>* generation;  // the unit's generation word
};

// One static record per traced function. The cached flag word and
// generation are written without a lock; a stale pair only delays a settings
// change by one call.
struct TRC_FunctionRecord {
  constexpr TRC_FunctionRecord(const TRC_Unit* u, const char* name, int line)
      : unit(u),
        functionName(name),
        functionLine(line),
        generation(u->generation),
        flags(0),
        cachedGeneration(0) {}
  const TRC_Unit* unit;
  const char* functionName;
  int functionLine;
  std::atomic<uint32_t>* generation;
  std::atomic<uint32_t> flags;
  std::atomic<uint32_t> cachedGeneration;
};

// Returns the current flag word for `record` and refreshes its cache.
unsigned TRC_Sync(TRC_FunctionRecord* record);

// Records a flow event: kind 0 entry, 1 exit with `value`, 2 exit.
void TRC_Event(TRC_FunctionRecord* record, int line, int kind, int value = 0);

// Records one line of class `cls` formatted like printf. The text may hold
// newlines; it is written as it stands, followed by one newline when it
// does not already end with one.
void TRC_Printf(TRC_FunctionRecord* record, int line, unsigned cls,
                const char* format, ...) __attribute__((format(printf, 4, 5)));

// Records a header made from `format` and `argument` (a newline is added when
// the header lacks one), then `length` bytes of `buffer` shown as text:
// printable bytes, newline and tab as they are, a backslash doubled, any
// other byte as \xHH. One record, ending with a newline.
void TRC_Dump(TRC_FunctionRecord* record, int line, const void* buffer,
              int length, const char* format, int argument);

// Sets the classes from a text like CP_TRACE ("error,flow", "all", "none";
// words in any case, blanks around them ignored). NULL or a text without
// words restores the default, "error". Returns false, changing nothing, when
// the text names an unknown class.
bool TRC_SetClasses(const char* classes);

// Sends records to `path` (appended, created 0600 when missing); NULL or ""
// means standard error. Returns false, keeping the old destination, when the
// file cannot be opened. Records being written meanwhile land whole in the
// old or in the new destination.
bool TRC_SetFile(const char* path);

// The current flag word of the settings.
unsigned TRC_CurrentClasses();

// The classes of `flags` as CP_TRACE takes them: "error,state", "all",
// "none".
std::string TRC_ClassesText(unsigned flags);

// Takes the classes from the first line of the file at `path` (the text of
// TRC_SetClasses) for as long as the file exists: it is read before this
// returns and then about once a second by a thread the service starts for
// it, so a change reaches a program that waits for anything within about a
// second. Its classes take precedence over those of TRC_SetClasses, which
// apply again once the file is removed; each change of the classes in
// force it makes is written as a "state" record naming the new classes,
// whatever the classes. A line naming an unknown class or longer than 255
// bytes, or a file that cannot be read, is reported with one record and
// changes nothing. NULL or "" stops the watching. Returns false when the thread
// could not be started (the file was still read once). A child made by
// fork() does not watch until this is called again in it.
bool TRC_SetControlFile(const char* path);

// Limits the trace file to `size`: bytes, with an optional suffix k, M or G
// (times 1024, 1024^2, 1024^3). When a record would take the file past it,
// the file is renamed to its name with ".1" appended, replacing an older
// one, and a new file is started for the record. Records stay whole and
// none is lost while other threads write: a rotation waits for the writes
// under way. A rotation that fails is reported once and tried again about
// once a second until it succeeds. NULL, "" or "0" removes the
// limit. Returns false, changing nothing, when `size` is not such a text.
bool TRC_SetFileLimit(const char* size);

// The limit of the trace file in bytes; 0 for none.
uint64_t TRC_FileLimit();

// Opens the trace file anew under its name, so that records go to a new
// file once an outside program has renamed the old one. Does nothing while
// records go to standard error. Async-signal-safe: it takes no lock and
// calls only open, fcntl, dup3, fstat and close, so a SIGHUP handler may
// call it. When the file cannot be opened, records go on to the old one and
// the next traced call anywhere writes an error record that says why.
void TRC_ReopenFile();

// Fetches the flag word of a record: one compare when the cache is current.
inline unsigned TRC_Flags(TRC_FunctionRecord* record) {
  if (record->generation->load(std::memory_order_relaxed) ==
      record->cachedGeneration.load(std::memory_order_acquire))
    return record->flags.load(std::memory_order_relaxed);
  return TRC_Sync(record);
}

// Emits the entry event on construction (when TRC_FLOW is set) and the
// matching exit event on destruction: kind 1 when exitWith() gave a value,
// kind 2 otherwise.
class TRC_Scope {
 public:
  TRC_Scope(TRC_FunctionRecord* record, int line)
      : record_(record), flags(TRC_Flags(record)), line_(line) {
    entered_ = (flags & TRC_FLOW) != 0;
    if (entered_) TRC_Event(record_, line_, TRC_EVENT_ENTRY);
  }
  ~TRC_Scope() {
    if (entered_)
      TRC_Event(record_, line_,
                hasValue_ ? TRC_EVENT_EXIT_VALUE : TRC_EVENT_EXIT, value_);
  }
  TRC_Scope(const TRC_Scope&) = delete;
  TRC_Scope& operator=(const TRC_Scope&) = delete;

  // Records the result for the exit event and passes it through.
  template <typename T>
  T exitWith(int line, T value) {
    line_ = line;
    hasValue_ = true;
    value_ = static_cast<int>(value);
    return value;
  }

 private:
  TRC_FunctionRecord* record_;

 public:
  // Fetches the flag word again, for a call that waited: what it records
  // after the wait follows the classes in force then. The exit event stays
  // paired with the entry event.
  void refresh() { flags = TRC_Flags(record_); }

  unsigned flags;  // the flag word, fetched once per call or refresh()

 private:
  bool entered_ = false;
  int line_;
  bool hasValue_ = false;
  int value_ = 0;
};

#define TRC_STRINGIFY2(x) #x
#define TRC_STRINGIFY(x) TRC_STRINGIFY2(x)

// Defines the trace unit of a source file, at file scope.
#define TRC_DEFINE_UNIT(fileName)                                 \
  [[maybe_unused]] static constexpr TRC_Unit trc_unit_ {          \
    (fileName), __DATE__, __TIME__, "1.0", "vxr", &TRC_BuildInfo, \
        &TRC_generation                                           \
  }

// Opens a traced function: the static record (constant-initialised, so no
// guard on the cheap path), the flag word, the entry event.
#define TRC_ENTER(functionName)                                              \
  static TRC_FunctionRecord trc_record_(&trc_unit_, functionName, __LINE__); \
  TRC_Scope trc_scope_(&trc_record_, __LINE__)

// Fetches the classes again after a wait (see TRC_Scope::refresh).
#define TRC_REFRESH() trc_scope_.refresh()

// Whether class `cls` is on for this call.
#define TRC_ON(cls) ((trc_scope_.flags & (cls)) != 0)

// A record of class `cls`, written only when the class is on.
#define TRC_LOG(cls, ...)                                                    \
  do {                                                                       \
    if (TRC_ON(cls)) TRC_Printf(&trc_record_, __LINE__, (cls), __VA_ARGS__); \
  } while (0)

// A record written whatever the classes; `cls` only labels it.
#define TRC_ALWAYS(cls, ...) \
  TRC_Printf(&trc_record_, __LINE__, (cls), __VA_ARGS__)

// A dump, written when TRC_DETAIL is on.
#define TRC_DUMP(buffer, length, format, argument)                   \
  do {                                                               \
    if (TRC_ON(TRC_DETAIL))                                          \
      TRC_Dump(&trc_record_, __LINE__, (buffer), (length), (format), \
               (argument));                                          \
  } while (0)

// Returns `value` from a traced function, its exit event carrying it.
#define TRC_RETURN(value) return trc_scope_.exitWith(__LINE__, (value))

#endif  // CPCI_PLATFORM_TRACE_H_
