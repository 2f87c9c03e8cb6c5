// Data and task requests through cpci::Provider: what reaches the agent for
// rows, DataError, foreign exceptions and tasks, and what is reported on
// standard error.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ProviderFixture.h"

namespace cpptest {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// A bool or a character would go out as a number nobody meant.
static_assert(!std::is_convertible_v<bool, cpci::Value>);
// A char converts to int by itself and int values are accepted, so without a bar in Value a 'A'
// would compile and go out as 65.
static_assert(!std::is_convertible_v<char, cpci::Value>);

// The handler runs once for each of the two ids. It captures the strings by reference, so they
// must outlive stop().
TEST_F(ProviderTest, RowsArriveInOrderWithEveryKindOfValueEscaped) {
  const std::string owned = "a<b&c";
  // The view stops before the '|': its text is not NUL-terminated there.
  const std::string longer = "quote\" apos' gt> nl\nend|tail";
  provider_.data(
      "Epoch", 3, [&](const cpci::Request& request, cpci::Rows& rows) {
        std::string_view view(longer);
        // find gives 23 here, so the view covers 23 characters and the text behind it runs on with
        // "|tail". Code that looked for a NUL instead of using the view's length would send the
        // tail too.
        rows.add({"plain", request.id(), owned, view.substr(0, view.find('|')),
                  42, -7LL, static_cast<const char*>(nullptr)});
        rows.add(std::vector<std::string>{"second", std::string(request.id())});
        const char* none = nullptr;
        // With only C strings in the row, the null one must still become an empty value. Building
        // a std::string from it would be undefined.
        rows.add({"c strings", none, "c&3"});
        // Doubles are expected with just enough digits to read back the same: 0.1 stays "0.1",
        // where 17 digits would give 0.10000000000000001. An empty optional and nullopt both
        // arrive as empty values.
        rows.add({0.1, 1e100, 2.5f, -1.0 / 3, std::optional<int>(5),
                  std::optional<std::string>(), std::nullopt});
        // The count is 4 on the second request as well, so rows do not carry over from one request
        // to the next.
        EXPECT_EQ(4u, rows.size());
      });
  EXPECT_EQ(
      "<cpciRegister ver=\"6\"><attrGroupList><attrGroup name=\"Epoch\" "
      "ver=\"3\"/></attrGroupList></cpciRegister>\n",
      start());
  for (std::string id : {"12", "13456789"}) {
    EXPECT_EQ(
        response(
            id, "Epoch",
            {{"plain", id, "a&lt;b&amp;c",
              "quote&quot; apos&apos; gt&gt; nl&#10;end", "42", "-7", ""},
             {"second", id},
             {"c strings", "", "c&amp;3"},
             {"0.1", "1e+100", "2.5", "-0.3333333333333333", "5", "", ""}}),
        ask(id));
  }
  EXPECT_EQ(0, stop());
  EXPECT_TRUE(agent_.closedByPeer(5000));
}

TEST_F(ProviderTest, EachGroupAnswersWithItsOwnHandler) {
  // Epoch is given twice. The later call wins for both the version, 4, and the handler that
  // answers.
  provider_
      .data("Epoch", 1,
            [](const cpci::Request& request, cpci::Rows& rows) {
              rows.add({"epoch", request.group()});
            })
      .data("Packet_References", 2,
            [](const cpci::Request& request, cpci::Rows& rows) {
              rows.add({"packets", request.group()});
            })
      .data("Epoch", 4, [](const cpci::Request& request, cpci::Rows& rows) {
        rows.add({"epoch again", request.group()});
      });
  std::string registration = start();
  EXPECT_NE(std::string::npos,
            registration.find("<attrGroup name=\"Epoch\" ver=\"4\"/>"));
  EXPECT_NE(std::string::npos, registration.find("<attrGroup "
                                                 "name=\"Packet_References\" "
                                                 "ver=\"2\"/>"));
  EXPECT_EQ(
      response("1", "Packet_References", {{"packets", "Packet_References"}}),
      ask("1", "Packet_References"));
  EXPECT_EQ(response("2", "Epoch", {{"epoch again", "Epoch"}}), ask("2"));
  EXPECT_EQ(0, stop());
}

// A handler that fails answers with an error in place of its rows: the code
// of a DataError, or 500 for anything else, which is also reported.
TEST_F(ProviderTest, FailingDataHandlersAnswerWithAnError) {
  struct Case {
    std::function<void()> fail;
    int code;
    std::string report;  // what standard error must show
  };
  // Keyed by request id, which is how the handler picks its failure. Code 0 must still produce an
  // error element, and an error made by check() counts as a foreign exception, giving 500 and not
  // -5.
  const std::map<std::string, Case> cases = {
      {"1", {[] { throw cpci::DataError(3); }, 3, ""}},
      {"2", {[] { throw cpci::DataError(0, "zero is a code too"); }, 0, ""}},
      {"3",
       {[] { throw std::runtime_error("disk gone"); }, cpci::kHandlerError,
        "cpci: data request 3 of Epoch: disk gone; answered with error 500\n"}},
      {"4",
       {[] { throw 7; }, cpci::kHandlerError,
        "cpci: data request 4 of Epoch: an exception that is not a "
        "std::exception; answered with error 500\n"}},
      {"5",
       {[] { cpci::check(-5); }, cpci::kHandlerError,
        "cpci: data request 5 of Epoch: cpci call failed with -5: the "
        "message could not be written to the connection; answered with "
        "error 500\n"}},
  };
  provider_.data("Epoch", 1,
                 [&](const cpci::Request& request, cpci::Rows& rows) {
                   auto found = cases.find(std::string(request.id()));
                   if (found == cases.end()) {
                     rows.add({"fine"});
                     return;
                   }
                   // Added before the failure so that there is a row to lose: the expected answer
                   // holds the error alone.
                   rows.add({"dropped"});
                   found->second.fail();
                 });
  start();
  for (const auto& [id, expected] : cases) {
    // ask() returns once the answer is read, so the capture holds the report only if it is written
    // before the answer is sent.
    CaptureStderr();
    EXPECT_EQ(errorResponse(id, "Epoch", expected.code), ask(id)) << id;
    EXPECT_EQ(expected.report, GetCapturedStderr()) << id;
  }
  // The provider goes on answering.
  EXPECT_EQ(response("6", "Epoch", {{"fine"}}), ask("6"));
  EXPECT_EQ(0, stop());
}

// A row the library refuses throws Error; the request is not answered a
// second time, and the failed answer is reported.
TEST_F(ProviderTest, RefusedRowsThrowErrorWithTheLibraryCode) {
  std::atomic<int> caught{0};  // written on the run() thread
  provider_.data(
      "Epoch", 1, [&](const cpci::Request& request, cpci::Rows& rows) {
        std::string id(request.id());
        cp_SendError(9, id.c_str());  // answered behind the interface's back
        try {
          rows.add({"late"});
        } catch (const cpci::Error& error) {
          caught = error.code();
        }
        // The handler swallows both errors and returns normally, yet the refusal is still reported
        // below: catching Error does not turn the request into a success.
        EXPECT_THROW(rows.add({"later"}), cpci::Error);
      });
  start();
  CaptureStderr();
  EXPECT_EQ(errorResponse("8", "Epoch", 9), ask("8"));
  // The answer to 8 leaves from inside its handler, so ask("8") can return while that handler
  // still runs. Waiting for the answer to 9 ensures that 8 is finished, with its code stored in
  // caught and its reports written.
  EXPECT_EQ(errorResponse("9", "Epoch", 9), ask("9"));
  // Request 9 may still be in its handler at this point, so the checks look only for the reports
  // of request 8.
  std::string reported = GetCapturedStderr();
  EXPECT_EQ(-9, caught);
  // (The library's own trace records lie between the reports.)
  EXPECT_THAT(reported,
              ::testing::HasSubstr("cpci: data request 8 of Epoch: "
                                   "cp_SetAttributeValues failed with -9: "
                                   "the request id is not outstanding; "
                                   "answered with error 500\n"));
  EXPECT_THAT(reported, ::testing::HasSubstr("cpci: data request 8 of Epoch: "
                                             "answer failed with -9\n"));
  EXPECT_EQ(0, stop());
}

TEST_F(ProviderTest, TasksAnswerWithTheirCodeAndOutput) {
  struct Case {
    std::string command;
    std::string answer;  // after the id
    std::string report;
  };
  // Ids are the index plus one, hence "task request 4" in the last report. A DataError keeps the
  // output gathered so far, while any other exception drops it: "refuse" and "throw" both add
  // "partial", but only "refuse" sends it.
  const std::vector<Case> cases = {
      {"ok",
       "rc=\"0\"><output value=\"ok by ops\"/><output value=\"a&lt;b\"/>"
       "</taskResponse>\n",
       ""},
      {"code", "rc=\"2\"/>\n", ""},
      {"refuse", "rc=\"4\"><output value=\"partial\"/></taskResponse>\n", ""},
      {"throw", "rc=\"500\"/>\n",
       "cpci: task request 4: bad task; answered with error 500\n"},
  };
  provider_.data("Epoch", 1, [](const cpci::Request&, cpci::Rows&) {});
  provider_.task(
      [](const cpci::Request& request, std::vector<std::string>& output) {
        if (request.command() == "ok") {
          output.push_back("ok by " + std::string(request.user()));
          output.push_back("a<b");
          return 0;
        }
        if (request.command() == "code") return 2;
        output.push_back("partial");
        if (request.command() == "refuse") throw cpci::DataError(4);
        throw std::logic_error("bad task");
      });
  start();
  for (size_t i = 0; i < cases.size(); i++) {
    std::string id = std::to_string(i + 1);
    // A fresh capture for each case also proves that a returned code, even a nonzero one, and a
    // DataError leave standard error empty.
    CaptureStderr();
    agent_.send(taskRequest(id, cases[i].command, "ops"));
    EXPECT_EQ("<taskResponse id=\"" + id + "\" " + cases[i].answer,
              agent_.readMessage())
        << cases[i].command;
    EXPECT_EQ(cases[i].report, GetCapturedStderr()) << cases[i].command;
  }
  EXPECT_EQ(0, stop());
}

// With no task handler set, the agent still gets a result, the same 500 as for a handler that
// throws, so the task does not stay outstanding.
TEST_F(ProviderTest, TasksWithoutAHandlerAreStillAnswered) {
  provider_.data("Epoch", 1, [](const cpci::Request&, cpci::Rows&) {});
  start();
  CaptureStderr();
  agent_.send(taskRequest("t5", "anything"));
  EXPECT_EQ("<taskResponse id=\"t5\" rc=\"500\"/>\n", agent_.readMessage());
  EXPECT_EQ("cpci: task request t5: no task handler; answered with error 500\n",
            GetCapturedStderr());
  EXPECT_EQ(0, stop());
}

}  // namespace
}  // namespace cpptest
