// Once warm, the request path allocates only what it hands to the caller:
// a data request with filter items, answered with a 10-value row.

#include <set>
#include <string>

#include "AllocationHook.h"
#include "FakeAgent.h"

namespace {

class SteadyStateTest : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    registerGroups({"Epoch"});
  }

  // Blocks of the last watch as sets.
  static std::set<void*> allocatedBlocks() {
    std::set<void*> blocks;
    for (int i = 0; i < AllocationHook::allocatedCount(); ++i)
      blocks.insert(AllocationHook::allocated(i));
    return blocks;
  }
  static std::set<void*> freedBlocks() {
    std::set<void*> blocks;
    for (int i = 0; i < AllocationHook::freedCount(); ++i)
      blocks.insert(AllocationHook::freed(i));
    return blocks;
  }

  // One request and its answer, with what each stage allocated.
  struct Cycle {
    int waitBlocks = 0;      // allocated by cp_WaitForRequest
    int waitBlocksKept = 0;  // of those, not released by cp_FreeRequest
                             // (the request path's own)
    int answerBlocks = 0;    // allocated by cp_SetAttributeValues + SendData
  };

  Cycle cycle(int n) {
    Cycle c;
    std::string id = std::to_string(268435456 + n);
    agent_.send("<dataRequest id=\"" + id +
                "\"><attrGroup name=\"Epoch\"/>"
                "<requestInfo name=\"FAMUUID\" value=\"f&amp;1\" op=\"EQ\"/>"
                "<requestInfo name=\"REPUUID\" value=\"r1\" op=\"NE\" "
                "logOp=\"AND\"/></dataRequest>");
    cp_Request* request = nullptr;
    AllocationHook::start();
    int rc = cp_WaitForRequest(&request);
    AllocationHook::stop();
    std::set<void*> made = allocatedBlocks();
    EXPECT_FALSE(AllocationHook::overflowed());
    c.waitBlocks = AllocationHook::allocatedCount();
    EXPECT_EQ(0, rc);
    if (request == nullptr) return c;
    EXPECT_EQ(CP_COLLECTDATA, request->type);
    int items = 0;
    for (RequestInfo* i = request->requestInfoHead; i != nullptr; i = i->next)
      ++items;
    EXPECT_EQ(2, items);

    const char* values[10] = {"v0", "v1", "v2", "v3", "v4",
                              "v5", "v6", "v7", "v8", "a<b"};
    AllocationHook::start();
    int setRc = cp_SetAttributeValues(values, 10, id.c_str());
    int sendRc = cp_SendData(id.c_str());
    AllocationHook::stop();
    c.answerBlocks = AllocationHook::allocatedCount();
    EXPECT_EQ(0, setRc);
    EXPECT_EQ(0, sendRc);
    std::string answer = agent_.readMessage();
    EXPECT_NE(std::string::npos, answer.find("id=\"" + id + "\""));
    EXPECT_NE(std::string::npos, answer.find("a&lt;b"));

    AllocationHook::start();
    cp_FreeRequest(request);
    AllocationHook::stop();
    // A block allocated and freed inside the wait may come back at the same
    // address, so allocations are counted, not addresses.
    int handedOver = 0;
    for (void* block : freedBlocks())
      if (made.count(block) != 0) ++handedOver;
    c.waitBlocksKept = c.waitBlocks - handedOver;
    return c;
  }
};

TEST_F(SteadyStateTest, WarmDataRequestAllocatesOnlyWhatItHandsOver) {
  if (!AllocationHook::installed())
    GTEST_SKIP() << "a sanitizer owns the allocator";
  for (int n = 0; n < 5; ++n) cycle(n);  // warm up
  for (int n = 5; n < 8; ++n) {
    Cycle c = cycle(n);
    EXPECT_GT(c.waitBlocks, 0);  // the request record, at least
    EXPECT_EQ(0, c.waitBlocksKept) << "cycle " << n;
    EXPECT_EQ(0, c.answerBlocks) << "cycle " << n;
  }
}

}  // namespace
