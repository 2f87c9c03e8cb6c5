// The C++ interface for provider authors: a provider in a few lines, over the
// C interface of cpci.h. Header-only, C++17; link with cpci::cpci.
//
//   cpci::Provider provider;
//   provider.data("Epoch", 1, [](const cpci::Request& request,
//                                cpci::Rows& rows) {
//     rows.add({"a", request.id(), 42});  // one row of three values
//     // throw cpci::DataError(3);         // answers with error code 3
//   });
//   provider.task([](const cpci::Request& request,
//                    std::vector<std::string>& output) {
//     output.push_back("ran " + std::string(request.command()));
//     return 0;                            // the task's result code
//   });
//   return provider.run();                 // 0 after shutdown
//
// Every request that run() receives is answered exactly once and released
// exactly once, whatever its handler does:
//   - a data handler that returns normally answers with the rows it added;
//   - one that throws DataError(code) answers with that error code (and the
//     rows it added are dropped);
//   - one that throws anything else answers with kHandlerError, and the
//     exception is reported on standard error;
//   - a task handler answers with the code it returns and its output lines;
//     DataError(code) answers with that code and the lines added so far,
//     any other exception with kHandlerError and no lines (reported).
// Requests still queued when the agent shuts down, or when stop() ends
// run() early (from any thread, or a signal handler such as SIGTERM's), are
// answered before run() closes the connection. No exception ever reaches
// the C library. every(seconds, fn) runs periodic work on a thread of its
// own while run() is connected. To unit-test a provider's handlers without
// the agent, see cpci/testing.hpp.
//
// Texts: every std::string_view that this interface hands out points into a
// record of the library and is valid only while the handler that received
// it runs; copy what you keep. Texts handed in are read during the call
// only. The C interface works with NUL-terminated texts, so a text with an
// embedded NUL ends there.
//
// Threads: by default every handler runs on the thread that called run(),
// one after another. With threads(n), data and task handlers run on a pool
// of n threads, so several of them run at once; the notification handlers
// (on_started, on_stopped, on_response) still run on the run() thread, in
// the order the agent sent them, and whatever they did is visible to the
// handlers of the requests that arrived after them. event(), event_error()
// and request() may be called from any thread at any time: from the moment
// the registration is sent until run() closes the connection they reach
// the agent, before and after that they return -4. stop() may be called
// from any thread and from a signal handler.
#ifndef CPCI_CPCI_HPP_
#define CPCI_CPCI_HPP_

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "cpci/cpci.h"

namespace cpci {

// The error code the agent receives for a data or task request whose handler
// ended with an exception other than DataError, whose rows could not all be
// added, or for a task request when no task handler was given.
inline constexpr int kHandlerError = 500;

// The version of the library actually loaded, "MAJOR.MINOR.PATCH"; this
// header's own is CPCI_VERSION_STRING.
inline std::string_view version() noexcept { return cp_Version(); }

// A failed call of the library, carrying its result code (cpci.h lists
// them: -1 no port, -2 no connection, -4 wrong state, -5 not written, -8 no
// such group, -9 not outstanding, -10 no memory); what() says what the
// library says of it (cp_ResultText). Rows::add throws it; the other calls
// return their code, which check() turns into an Error for those who
// prefer exceptions.
class Error : public std::runtime_error {
 public:
  explicit Error(int code)
      : std::runtime_error("cpci call failed with " + std::to_string(code) +
                           ": " + cp_ResultText(code)),
        code_(code) {}
  Error(int code, const std::string& what)
      : std::runtime_error(what), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// Returns `result`, or throws Error when it is one of the library's failure
// codes (-10 to -1). Request numbers never fall in that range.
inline int check(int result) {
  if (result < 0 && result >= -10) throw Error(result);
  return result;
}

// Thrown by a handler to answer its request with `code` instead of data.
class DataError : public std::runtime_error {
 public:
  explicit DataError(int code)
      : std::runtime_error("data error " + std::to_string(code)), code_(code) {}
  DataError(int code, const std::string& what)
      : std::runtime_error(what), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// One filter item: the attribute `name` compared by `op` with `value`, joined
// to the next item by `logical_op`. Texts the agent left out are empty. In a
// request() of the provider's own, empty texts other than the name are left
// out of the message.
struct Filter {
  std::string_view name;
  std::string_view value;
  std::string_view op;
  std::string_view logical_op;
};

namespace detail {

inline std::string_view view(const char* text) noexcept {
  return text != nullptr ? std::string_view(text) : std::string_view();
}

}  // namespace detail

// The filter items of a request, in the agent's order. A view of the
// request's record: iterate it while the handler runs.
class Filters {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Filter;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Filter;

    explicit iterator(const RequestInfo* item = nullptr) noexcept
        : item_(item) {}
    Filter operator*() const noexcept {
      return Filter{detail::view(item_->name), detail::view(item_->value),
                    detail::view(item_->op), detail::view(item_->logOp)};
    }
    iterator& operator++() noexcept {
      item_ = item_->next;
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator before = *this;
      item_ = item_->next;
      return before;
    }
    bool operator==(const iterator& other) const noexcept {
      return item_ == other.item_;
    }
    bool operator!=(const iterator& other) const noexcept {
      return item_ != other.item_;
    }

   private:
    const RequestInfo* item_;
  };

  explicit Filters(const RequestInfo* head) noexcept : head_(head) {}
  iterator begin() const noexcept { return iterator(head_); }
  iterator end() const noexcept { return iterator(); }
  bool empty() const noexcept { return head_ == nullptr; }
  std::size_t size() const noexcept {
    std::size_t count = 0;
    for (const RequestInfo* item = head_; item != nullptr; item = item->next)
      count++;
    return count;
  }

 private:
  const RequestInfo* head_;
};

// One row of a data response that the agent sent: its values in order.
class ResponseRow {
 public:
  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    explicit iterator(char* const* value = nullptr) noexcept : value_(value) {}
    std::string_view operator*() const noexcept {
      return detail::view(*value_);
    }
    iterator& operator++() noexcept {
      ++value_;
      return *this;
    }
    iterator operator++(int) noexcept { return iterator(value_++); }
    bool operator==(const iterator& other) const noexcept {
      return value_ == other.value_;
    }
    bool operator!=(const iterator& other) const noexcept {
      return value_ != other.value_;
    }

   private:
    char* const* value_;
  };

  explicit ResponseRow(const cp_ResponseRow* row) noexcept : row_(row) {}
  std::size_t size() const noexcept {
    return row_->valueCount > 0 ? static_cast<std::size_t>(row_->valueCount)
                                : 0;
  }
  std::string_view operator[](std::size_t i) const noexcept {
    return detail::view(row_->values[i]);
  }
  iterator begin() const noexcept { return iterator(row_->values); }
  iterator end() const noexcept { return iterator(row_->values + size()); }

 private:
  const cp_ResponseRow* row_;
};

// The rows of a data response that the agent sent, in order.
class ResponseRows {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ResponseRow;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = ResponseRow;

    explicit iterator(const cp_ResponseRow* row = nullptr) noexcept
        : row_(row) {}
    ResponseRow operator*() const noexcept { return ResponseRow(row_); }
    iterator& operator++() noexcept {
      row_ = row_->next;
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator before = *this;
      row_ = row_->next;
      return before;
    }
    bool operator==(const iterator& other) const noexcept {
      return row_ == other.row_;
    }
    bool operator!=(const iterator& other) const noexcept {
      return row_ != other.row_;
    }

   private:
    const cp_ResponseRow* row_;
  };

  explicit ResponseRows(const cp_ResponseRow* head) noexcept : head_(head) {}
  iterator begin() const noexcept { return iterator(head_); }
  iterator end() const noexcept { return iterator(); }
  bool empty() const noexcept { return head_ == nullptr; }
  std::size_t size() const noexcept {
    std::size_t count = 0;
    for (const cp_ResponseRow* row = head_; row != nullptr; row = row->next)
      count++;
    return count;
  }

 private:
  const cp_ResponseRow* head_;
};

// What the agent sent: a data request (type() CP_COLLECTDATA), a task
// request (CP_TASKREQUEST), a request-started or request-stopped
// notification (CP_REQUESTSTARTED, CP_REQUESTSTOPPED) or the answer to a
// request() of the provider's own (CP_DATARESPONSE). A view of the
// library's record, valid while the handler that received it runs; every
// text is empty when the message did not carry it.
//
// Thread-safety: a read-only view; its handler may share it with threads
// that end before the handler returns.
class Request {
 public:
  // A view of `record`, naming its attribute group `group` (the name of the
  // group whose handle the record carries; for a data response the
  // record's own group name is used when `group` is empty).
  explicit Request(const cp_Request& record,
                   std::string_view group = {}) noexcept
      : record_(&record), group_(group) {}

  int type() const noexcept { return record_->type; }
  // The id that the answer names (data and task requests).
  std::string_view id() const noexcept {
    return detail::view(record_->requestId);
  }
  std::string_view group() const noexcept {
    return group_.empty() ? detail::view(record_->responseAttrGroup) : group_;
  }
  std::string_view subnode() const noexcept {
    return detail::view(record_->subnode);
  }
  // The agent's id for the series of requests that a start notification
  // opened (data requests and the notifications).
  std::string_view started_id() const noexcept {
    return detail::view(record_->requestStartedID);
  }
  // The command of a task request, and the user who asked for it.
  std::string_view command() const noexcept {
    return detail::view(record_->taskCommand);
  }
  std::string_view user() const noexcept {
    return detail::view(record_->taskRequestUser);
  }
  Filters filters() const noexcept { return Filters(record_->requestInfoHead); }
  // The value of the first filter item named `name`, if there is one.
  std::optional<std::string_view> filter(std::string_view name) const noexcept {
    for (Filter item : filters())
      if (item.name == name) return item.value;
    return std::nullopt;
  }
  // Request-stopped notifications: whether the agent is shutting down.
  bool shutting_down() const noexcept { return record_->shuttingDown; }
  // Data responses: the agent's error code (0: none) and the rows.
  int error() const noexcept { return record_->errorRc; }
  ResponseRows rows() const noexcept {
    return ResponseRows(record_->responseRows);
  }
  // The library's record, for what this view does not show.
  const cp_Request& record() const noexcept { return *record_; }

 private:
  const cp_Request* record_;
  std::string_view group_;
};

class Value;

namespace detail {

// Room for the NUL-terminated copies of the values that need one, kept by
// whoever adds rows, so that adding rows allocates nothing once the room
// has grown to the widest row.
struct Scratch {
  std::vector<const char*> pointers;
  std::vector<char> texts;
};

const char** terminate(const Value* values, std::size_t count,
                       Scratch& scratch);

}  // namespace detail

// One value of a row or an event: a text (C string, std::string or
// std::string_view), an integer, written in decimal, or a floating-point
// number, written as the shortest text that reads back as the same number
// (std::to_chars: 0.1 is "0.1", 1e100 is "1e+100"; inf and nan as "inf",
// "nan"). std::nullopt, an empty std::optional and a null C string are an
// absent value, sent empty; a full std::optional is its value. bool and
// the character types are no values. A Value refers to the text it was
// made from, so make it where it is used, as in rows.add({"name", count}).
class Value {
 public:
  Value(const char* text) noexcept : text_(text) {}  // NOLINT: implicit
  Value(std::nullopt_t) noexcept {}                  // NOLINT: implicit
  Value(const std::string& text) noexcept : text_(text.c_str()) {}  // NOLINT
  Value(std::string_view text) noexcept                             // NOLINT
      : view_{text.data(), text.size()}, kind_(Kind::kView) {}
  template <typename Number,
            std::enable_if_t<std::is_integral_v<Number> &&
                                 !std::is_same_v<Number, bool> &&
                                 !std::is_same_v<Number, char> &&
                                 !std::is_same_v<Number, signed char> &&
                                 !std::is_same_v<Number, unsigned char> &&
                                 !std::is_same_v<Number, wchar_t> &&
                                 !std::is_same_v<Number, char16_t> &&
                                 !std::is_same_v<Number, char32_t>,
                             int> = 0>
  Value(Number number) noexcept : digits_(), kind_(Kind::kNumber) {  // NOLINT
    std::to_chars_result end =
        std::to_chars(digits_, digits_ + sizeof digits_ - 1, number);
    *end.ptr = '\0';
  }
  template <typename Number,
            std::enable_if_t<std::is_floating_point_v<Number>, int> = 0>
  Value(Number number) noexcept : digits_(), kind_(Kind::kNumber) {  // NOLINT
    std::to_chars_result end =
        std::to_chars(digits_, digits_ + sizeof digits_ - 1, number);
    // Only a long double of more digits than room could fail.
    *(end.ec == std::errc() ? end.ptr : digits_) = '\0';
  }
  template <typename Inner>
  Value(const std::optional<Inner>& value) noexcept  // NOLINT: implicit
      : Value(value.has_value() ? Value(*value) : Value(std::nullopt)) {}

 private:
  friend const char** detail::terminate(const Value* values, std::size_t count,
                                        detail::Scratch& scratch);
  enum class Kind : unsigned char { kText = 0, kView = 1, kNumber = 2 };
  struct View {
    const char* data;
    std::size_t size;
  };

  // Rows are made of many Values at a time, so a C string costs two
  // stores here and one copy of the pointer on its way to the library.
  const char* text_ = nullptr;
  union {
    View view_;
    char digits_[32];  // a long double's shortest text and its NUL
  };
  Kind kind_ = Kind::kText;
};

namespace detail {

// The values as an array of C strings for the C interface: C strings and
// numbers as they are, views copied into `scratch`. Valid while `values`
// and `scratch` are unchanged.
inline const char** terminate(const Value* values, std::size_t count,
                              Scratch& scratch) {
  if (scratch.pointers.size() < count) scratch.pointers.resize(count);
  const char** pointers = scratch.pointers.data();
  std::size_t viewBytes = 0;
  for (std::size_t i = 0; i < count; i++) {
    const Value& value = values[i];
    pointers[i] =
        value.kind_ == Value::Kind::kNumber ? value.digits_ : value.text_;
    if (value.kind_ == Value::Kind::kView) viewBytes += value.view_.size + 1;
  }
  if (viewBytes == 0) return pointers;
  // Sized once, so that the copies stay where they were put.
  if (scratch.texts.size() < viewBytes) scratch.texts.resize(viewBytes);
  char* text = scratch.texts.data();
  for (std::size_t i = 0; i < count; i++) {
    const Value& value = values[i];
    if (value.kind_ != Value::Kind::kView) continue;
    std::size_t size = value.view_.size;
    if (size > 0) std::memcpy(text, value.view_.data, size);
    text[size] = '\0';
    pointers[i] = text;
    text += size + 1;
  }
  return pointers;
}

inline const char** terminate(const std::vector<std::string>& values,
                              Scratch& scratch) {
  if (scratch.pointers.size() < values.size())
    scratch.pointers.resize(values.size());
  for (std::size_t i = 0; i < values.size(); i++)
    scratch.pointers[i] = values[i].c_str();
  return scratch.pointers.data();
}

}  // namespace detail

// The rows of the answer to one data request. A data handler adds rows
// with add(); the answer is sent when the handler returns.
//
// Thread-safety: use it only on the thread that called the handler, and
// only while the handler runs: the library composes each response in a
// buffer of the thread that adds its rows.
class Rows {
 public:
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // Adds one row. Throws Error when the library refuses it (the answer then
  // becomes an error, even if the handler catches the exception), and
  // std::bad_alloc. A row of C strings only, such as {"a", name.c_str()},
  // reaches the library as it stands; other values cost a few instructions
  // each to convert, and views a copy.
  void add(std::initializer_list<const char*> values) {
    // The library only reads the array; its C type lacks the const.
    send(const_cast<const char**>(values.begin()), values.size());
  }
  void add(std::initializer_list<Value> values) {
    add(values.begin(), values.size());
  }
  void add(const std::vector<std::string>& values) {
    send(detail::terminate(values, *scratch_), values.size());
  }
  // Adds the row of `count` values starting at `values`.
  void add(const Value* values, std::size_t count) {
    send(detail::terminate(values, count, *scratch_), count);
  }

  // The number of rows added.
  std::size_t size() const noexcept { return count_; }

 private:
  friend class Provider;

  Rows(const char* id, detail::Scratch& scratch) noexcept
      : id_(id), scratch_(&scratch) {}

  void send(const char** values, std::size_t count) {
    if (failure_ != 0) throw Error(failure_, failureText(failure_));
    int result = cp_SetAttributeValues(values, static_cast<int>(count), id_);
    if (result != 0) {
      failure_ = result;
      throw Error(result, failureText(result));
    }
    count_++;
  }

  static std::string failureText(int code) {
    return "cp_SetAttributeValues failed with " + std::to_string(code) + ": " +
           cp_ResultText(code);
  }

  const char* id_;
  detail::Scratch* scratch_;
  std::size_t count_ = 0;
  int failure_ = 0;
};

// A data provider: the handlers for its attribute groups and tasks, and
// run(), which connects to the agent and answers until it shuts down.
//
// Thread-safety: configure it (data, task, on_*, threads, port, every) on
// one thread before run(); run() once at a time in the process (the library
// has one connection). event(), event_error(), request() and stop() may be
// called from any thread, stop() also from a signal handler. Destroy it
// only after run() has returned.
class Provider {
 public:
  using DataHandler = std::function<void(const Request&, Rows&)>;
  using TaskHandler =
      std::function<int(const Request&, std::vector<std::string>&)>;
  using NoticeHandler = std::function<void(const Request&)>;

  Provider() = default;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // Offers attribute group `group` of `version`; `handler` answers its data
  // requests. Giving a group again replaces its version and handler.
  Provider& data(std::string group, int version, DataHandler handler) {
    configuring();
    if (!handler) throw std::invalid_argument("cpci: empty data handler");
    for (Group& known : groups_) {
      if (known.name == group) {
        known.version = version;
        known.handler = std::move(handler);
        return *this;
      }
    }
    groups_.push_back(Group{std::move(group), version, std::move(handler)});
    return *this;
  }
  // Runs task requests; it returns the task's result code and may add
  // output lines. Without it, tasks are answered with kHandlerError.
  Provider& task(TaskHandler handler) {
    configuring();
    task_ = std::move(handler);
    return *this;
  }
  // Optional handlers for the agent's request-started and request-stopped
  // notifications of the provider's groups, and for the data responses
  // that answer request(). Exceptions they throw are reported on standard
  // error.
  Provider& on_started(NoticeHandler handler) {
    configuring();
    started_ = std::move(handler);
    return *this;
  }
  Provider& on_stopped(NoticeHandler handler) {
    configuring();
    stopped_ = std::move(handler);
    return *this;
  }
  Provider& on_response(NoticeHandler handler) {
    configuring();
    response_ = std::move(handler);
    return *this;
  }
  // Answers data and task requests on a pool of `count` threads (at least
  // 1) while the run() thread waits for the next request; the connection
  // is then opened as multi-threaded.
  Provider& threads(int count) {
    configuring();
    if (count < 1) throw std::invalid_argument("cpci: threads below 1");
    threads_ = count;
    return *this;
  }
  // The agent's port, in place of CP_PORT from the environment.
  Provider& port(int number) {
    configuring();
    port_ = number;
    return *this;
  }
  // Calls `work` every `seconds` (above 0) on a thread of its own while
  // run() is connected: first `seconds` after the registration, then at
  // that rate (a call that overruns delays the next, none is made up).
  // The thread ends before run() closes the connection, so `work` may send
  // events. Exceptions it throws are reported on standard error.
  Provider& every(double seconds, std::function<void()> work) {
    configuring();
    if (!(seconds > 0) || seconds > 1e9)
      throw std::invalid_argument("cpci: every() needs 0 < seconds <= 1e9");
    if (!work) throw std::invalid_argument("cpci: empty every() function");
    periodic_.push_back(Periodic{
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds)),
        std::move(work)});
    return *this;
  }

  // Ends run() early, as a shutdown of the agent would: run() takes no
  // further request, lets the handlers under way finish and answers their
  // requests, answers those queued for threads(n), stops every(), closes
  // the connection and returns 0. Safe from any thread and from a signal
  // handler (async-signal-safe: it stores a flag and calls
  // cp_InterruptWait). A stop() while no run() runs ends the next run() as
  // soon as it has connected.
  void stop() noexcept {
    stopping_.store(true);
    cp_InterruptWait();
  }

  // Opens the connection, registers every group given to data(), answers
  // the agent's requests until it shuts down or closes the connection, or
  // stop() is called, and closes. Returns 0 then, or the failing result of the
  // library: -1 (no port), -2 (no agent on the port), -4 (another run() is
  // running in this process), -5 (the registration could not be written).
  // Throws only std::system_error, when the threads cannot be started (nothing
  // is opened then).
  int run() {
    bool idle = false;
    if (!active().compare_exchange_strong(idle, true)) return -4;
    struct Release {
      Provider* self;
      ~Release() {
        self->running_.store(false);
        active().store(false);
      }
    } release{this};
    running_.store(true);
    Pool pool(*this);
    Ticker ticker(*this);
    int result = open();
    if (result == 0) {
      ticker.start();
      result = serve(pool);
      ticker.finish();
      pool.finish();
      close();
    }
    // A stop() that came before the close was for this run.
    stopping_.store(false);
    return result;
  }

  // Sends one row of `values` as an event of `group` (a group given to
  // data()), for `subnode` when it is not empty. Returns 0, -4 (outside
  // run()), -5 (not written) or -8 (not a group of this provider).
  int event(std::string_view group, std::initializer_list<Value> values,
            std::string_view subnode = {}) {
    detail::Scratch scratch;
    const char** row =
        detail::terminate(values.begin(), values.size(), scratch);
    return sendEvent(group, row, values.size(), subnode);
  }
  int event(std::string_view group, const std::vector<std::string>& values,
            std::string_view subnode = {}) {
    detail::Scratch scratch;
    const char** row = detail::terminate(values, scratch);
    return sendEvent(group, row, values.size(), subnode);
  }
  // Sends error `code` as an event of `group`; results as for event().
  int event_error(std::string_view group, int code,
                  std::string_view subnode = {}) {
    std::string subnodeText(subnode);
    std::shared_lock<std::shared_mutex> lock(link_);
    if (!linked_) return -4;
    const Group* known = find(group);
    if (known == nullptr) return -8;
    return cp_SendSubnodeEventError(code, known, textOrNull(subnodeText));
  }

  // Asks the agent for the data of `group` (any group, for `subnode` when
  // it is not empty, with `filters`); the answer reaches on_response().
  // Returns the request number, or -4 (outside run()), -5 or -10.
  int request(std::string_view group, std::string_view subnode = {},
              const std::vector<Filter>& filters = {}) {
    std::string groupText(group);
    std::string subnodeText(subnode);
    std::vector<std::string> texts;
    texts.reserve(filters.size() * 4);
    std::vector<RequestInfo> items(filters.size());
    for (std::size_t i = 0; i < filters.size(); i++) {
      const Filter& filter = filters[i];
      items[i].name = keep(texts, filter.name, true);
      items[i].value = keep(texts, filter.value, false);
      items[i].op = keep(texts, filter.op, false);
      items[i].logOp = keep(texts, filter.logical_op, false);
      items[i].next = i + 1 < items.size() ? &items[i + 1] : nullptr;
    }
    std::shared_lock<std::shared_mutex> lock(link_);
    if (!linked_) return -4;
    return cp_SendSubnodeRequestWithFilter(
        groupText.c_str(), textOrNull(subnodeText),
        items.empty() ? nullptr : items.data());
  }

 private:
  struct Group {
    std::string name;
    int version;
    DataHandler handler;
  };

  struct FreeRequest {
    void operator()(cp_Request* request) const noexcept {
      cp_FreeRequest(request);
    }
  };
  using RequestPtr = std::unique_ptr<cp_Request, FreeRequest>;

  // The threads that answer data and task requests with threads(n): a
  // queue that the run() thread fills and the workers empty. Workers end
  // once finish() was called and the queue is empty, so every request
  // queued before the shutdown is still answered.
  class Pool {
   public:
    explicit Pool(Provider& provider) : provider_(provider) {
      try {
        for (int i = 0; i < provider.threads_; i++)
          workers_.emplace_back([this] { work(); });
      } catch (...) {
        finish();
        throw;
      }
    }
    ~Pool() { finish(); }

    bool enabled() const noexcept { return !workers_.empty(); }

    // Queues `request`; on failure leaves it with the caller.
    bool submit(RequestPtr& request) noexcept {
      try {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(request));
      } catch (...) {
        return false;
      }
      ready_.notify_one();
      return true;
    }

    void finish() noexcept {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
      }
      ready_.notify_all();
      for (std::thread& worker : workers_)
        if (worker.joinable()) worker.join();
    }

   private:
    void work() noexcept {
      detail::Scratch scratch;
      for (;;) {
        RequestPtr request;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          ready_.wait(lock, [this] { return finishing_ || !queue_.empty(); });
          if (queue_.empty()) return;
          request = std::move(queue_.front());
          queue_.pop_front();
        }
        provider_.answer(*request, scratch);
      }
    }

    Provider& provider_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<RequestPtr> queue_;
    bool finishing_ = false;
  };

  struct Periodic {
    std::chrono::steady_clock::duration period;
    std::function<void()> work;
  };

  // The thread that calls the every() functions, each when it is due,
  // until finish().
  class Ticker {
   public:
    explicit Ticker(Provider& provider) : provider_(provider) {}
    ~Ticker() { finish(); }

    void start() {
      if (provider_.periodic_.empty()) return;
      thread_ = std::thread([this] { tick(); });
    }

    void finish() noexcept {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
      }
      wake_.notify_all();
      if (thread_.joinable()) thread_.join();
    }

   private:
    void tick() noexcept {
      using Clock = std::chrono::steady_clock;
      std::vector<Clock::time_point> due;
      for (const Periodic& periodic : provider_.periodic_)
        due.push_back(Clock::now() + periodic.period);
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        Clock::time_point next = *std::min_element(due.begin(), due.end());
        if (wake_.wait_until(lock, next, [this] { return finishing_; })) return;
        lock.unlock();
        for (std::size_t i = 0; i < due.size(); i++) {
          if (Clock::now() < due[i]) continue;
          const Periodic& periodic = provider_.periodic_[i];
          try {
            periodic.work();
          } catch (...) {
            std::fprintf(stderr, "cpci: every() function failed: %s\n",
                         describe(std::current_exception()));
          }
          due[i] += periodic.period;
          Clock::time_point now = Clock::now();
          if (due[i] <= now) due[i] = now + periodic.period;
        }
        lock.lock();
      }
    }

    Provider& provider_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool finishing_ = false;
  };

  // One run() at a time in the process: the library has one connection.
  static std::atomic<bool>& active() noexcept {
    static std::atomic<bool> running{false};
    return running;
  }

  void configuring() const {
    if (running_.load())
      throw std::logic_error("cpci: configure the provider before run()");
  }

  static const char* textOrNull(const std::string& text) noexcept {
    return text.empty() ? nullptr : text.c_str();
  }

  // A NUL-terminated copy of `text` kept in `texts` (reserved beforehand,
  // so earlier copies stay in place); NULL for an empty optional text.
  static char* keep(std::vector<std::string>& texts, std::string_view text,
                    bool always) {
    if (text.empty() && !always) return nullptr;
    texts.emplace_back(text);
    return &texts.back()[0];
  }

  const Group* find(std::string_view name) const noexcept {
    for (const Group& group : groups_)
      if (group.name == name) return &group;
    return nullptr;
  }

  int sendEvent(std::string_view group, const char** values, std::size_t count,
                std::string_view subnode) {
    std::string subnodeText(subnode);
    std::shared_lock<std::shared_mutex> lock(link_);
    if (!linked_) return -4;
    const Group* known = find(group);
    if (known == nullptr) return -8;
    return cp_SendSubnodeEventData(values, static_cast<int>(count), known,
                                   textOrNull(subnodeText));
  }

  // Opens the connection and registers the groups; their records serve as
  // the handles, so a request names its group by pointer. Calls from other
  // threads keep off the library until the registration is complete; the
  // registration is sent under the lock, so that once the agent has it,
  // those calls go through.
  int open() {
    if (port_ >= 0) cp_setPort(port_);
    // Interruptible, so that stop() ends a wait under way.
    char interruptible[] = "CP_INTERRUPTIBLE=1";
    char threaded[] = "CP_MULTITHREADED=1";
    char* properties[] = {interruptible, threaded};
    int result =
        cp_OpenConnectionWithProperties(properties, threads_ > 0 ? 2 : 1);
    if (port_ >= 0) cp_setPort(-1);
    for (auto group = groups_.begin(); result == 0 && group != groups_.end();
         ++group)
      result =
          cp_RegisterAttrGroup(group->name.c_str(), group->version, &*group);
    if (result == 0) {
      std::unique_lock<std::shared_mutex> lock(link_);
      result = cp_RegistrationComplete();
      linked_ = result == 0;
    }
    if (result != 0) cp_CloseConnection();
    return result;
  }

  // Waits for the calls of other threads that are under way, so that none
  // is in the library while it closes.
  void close() noexcept {
    {
      std::unique_lock<std::shared_mutex> lock(link_);
      linked_ = false;
    }
    cp_CloseConnection();
  }

  // Waits for requests and hands each to its handler until the agent shuts
  // down or the connection ends.
  int serve(Pool& pool) noexcept {
    for (;;) {
      // After a stop() the wait returns at once; before the first wait
      // this catches a stop() from before the open.
      if (stopping_.load()) return 0;
      cp_Request* received = nullptr;
      int result = cp_WaitForRequest(&received);
      RequestPtr request(received);
      if (result != 0) return result;
      switch (request->type) {
        case CP_SHUTDOWN:
          return 0;
        case CP_COLLECTDATA:
        case CP_TASKREQUEST:
          if (!pool.enabled() || !pool.submit(request))
            answer(*request, scratch_);
          break;
        case CP_REQUESTSTARTED:
          notify(started_, "request-started handler", *request);
          break;
        case CP_REQUESTSTOPPED:
          notify(stopped_, "request-stopped handler", *request);
          break;
        case CP_DATARESPONSE:
          notify(response_, "data-response handler", *request);
          break;
        default:
          break;
      }
    }
  }

  void answer(const cp_Request& record, detail::Scratch& scratch) noexcept {
    if (record.type == CP_COLLECTDATA)
      answerData(record, scratch);
    else
      answerTask(record);
  }

  static std::string_view groupOf(const cp_Request& record) noexcept {
    const Group* group = static_cast<const Group*>(record.attrGroupHandle);
    if (group != nullptr) return group->name;
    return detail::view(record.responseAttrGroup);
  }

  // Reports a failure in one line on standard error: what failed, the
  // request's id and group, the problem, and the error code it was
  // answered with (none when `answered` is false).
  static void report(const char* what, const cp_Request& record,
                     const char* problem, bool answered = false,
                     int code = 0) noexcept {
    char line[1024];
    std::string_view group = groupOf(record);
    const char* id = record.requestId != nullptr ? record.requestId : "";
    char outcome[48] = "";
    if (answered)
      std::snprintf(outcome, sizeof outcome, "; answered with error %d", code);
    int length = std::snprintf(
        line, sizeof line, "cpci: %s%s%s%s%.*s: %s%s\n", what,
        *id != '\0' ? " " : "", id, group.empty() ? "" : " of ",
        static_cast<int>(group.size()), group.data(), problem, outcome);
    if (length <= 0) return;
    std::size_t size = static_cast<std::size_t>(length);
    if (size >= sizeof line) {
      size = sizeof line - 1;
      line[size - 1] = '\n';
    }
    std::fwrite(line, 1, size, stderr);
  }

  static void reportAnswer(const char* what, const cp_Request& record,
                           int result) noexcept {
    char problem[48];
    std::snprintf(problem, sizeof problem, "answer failed with %d", result);
    report(what, record, problem);
  }

  // What a caught exception says, for the report.
  static const char* describe(std::exception_ptr caught) noexcept {
    try {
      std::rethrow_exception(caught);
    } catch (const std::exception& exception) {
      return exception.what();
    } catch (...) {
      return "an exception that is not a std::exception";
    }
  }

  void answerData(const cp_Request& record, detail::Scratch& scratch) noexcept {
    const char* id = record.requestId;
    const Group* group = static_cast<const Group*>(record.attrGroupHandle);
    bool failed = true;
    int code = kHandlerError;
    try {
      Rows rows(id, scratch);
      group->handler(Request(record, group->name), rows);
      // A handler that caught the failure of add() has lost rows.
      if (rows.failure_ != 0) {
        report("data request", record, Rows::failureText(rows.failure_).c_str(),
               true, code);
      } else {
        failed = false;
      }
    } catch (const DataError& error) {
      code = error.code();
    } catch (...) {
      report("data request", record, describe(std::current_exception()), true,
             code);
    }
    int result = failed ? cp_SendError(code, id) : cp_SendData(id);
    // Without memory for the rows an error may still fit.
    if (result == -10 && !failed) result = cp_SendError(kHandlerError, id);
    if (result != 0) reportAnswer("data request", record, result);
  }

  void answerTask(const cp_Request& record) noexcept {
    int code = kHandlerError;
    std::vector<std::string> output;
    try {
      if (task_)
        code = task_(Request(record), output);
      else
        report("task request", record, "no task handler", true, code);
    } catch (const DataError& error) {
      code = error.code();
    } catch (...) {
      code = kHandlerError;
      output.clear();
      report("task request", record, describe(std::current_exception()), true,
             code);
    }
    std::vector<const char*> lines;
    try {
      lines.reserve(output.size());
      for (const std::string& line : output) lines.push_back(line.c_str());
    } catch (...) {
      lines.clear();
      report("task request", record, "no memory for the output lines");
    }
    int result = cp_SendTaskRCWithOutput(code, record.requestId, nullptr, 0,
                                         lines.empty() ? nullptr : lines.data(),
                                         static_cast<int>(lines.size()));
    if (result != 0) reportAnswer("task request", record, result);
  }

  void notify(const NoticeHandler& handler, const char* what,
              const cp_Request& record) noexcept {
    if (!handler) return;
    try {
      handler(Request(record, groupOf(record)));
    } catch (...) {
      report(what, record, describe(std::current_exception()));
    }
  }

  std::list<Group> groups_;  // a list: the records' addresses are handles
  TaskHandler task_;
  NoticeHandler started_;
  NoticeHandler stopped_;
  NoticeHandler response_;
  std::vector<Periodic> periodic_;
  int threads_ = 0;
  int port_ = -1;
  std::atomic<bool> running_{false};
  // Lock-free, as stop() in a signal handler needs.
  static_assert(std::atomic<bool>::is_always_lock_free);
  std::atomic<bool> stopping_{false};
  detail::Scratch scratch_;  // for the run() thread's answers

  // Held shared by the calls from other threads while they use the
  // library, exclusively to say whether they may.
  std::shared_mutex link_;
  bool linked_ = false;
};

// The configuration property `name`, or nothing when it is not set: the
// process environment's variable `name` (the library's configuration map
// reads the environment until the program stores properties of its own in
// the map, which nothing in cpci.h does). A copy, so later changes of the
// configuration do not affect it.
inline std::optional<std::string> config(const std::string& name) {
  const char* value = cp_GetConfigurationProperty(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The configuration property `property` of the subnode of `type` with
// `key` (its key or its section id), or nothing when it is not set. With P
// the product code (the property VXR_PRODUCT_CODE) and n the number of the
// instance whose P_<type>_IDLABEL_n is the key, the first that is set of
// P_<type>_<property>_n, P_<type>_<property>_DEFAULT and `property`.
inline std::optional<std::string> subnode_config(const std::string& property,
                                                 const std::string& type,
                                                 const std::string& key) {
  const char* value = cp_GetSubnodeConfigurationProperty(
      property.c_str(), type.c_str(), key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace cpci

#endif  // CPCI_CPCI_HPP_
