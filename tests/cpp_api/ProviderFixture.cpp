/*
 * Drives a provider through a conversation with a scripted agent and composes the messages both
 * sides exchange. SetUp points the provider at the agent's port, start() puts run() on its own
 * thread and takes the registration message, and ask() then trades one request for one answer.
 * stop() or TearDown joins the thread, which must happen before start() is called again.
 */
#include "ProviderFixture.h"

namespace cpptest {

std::string dataRequest(const std::string& id, const std::string& group,
                        const std::string& attributes,
                        const std::string& inner) {
  return "<dataRequest id=\"" + id + "\"" + attributes + "><attrGroup name=\"" +
         group + "\"/>" + inner + "</dataRequest>";
}

std::string taskRequest(const std::string& id, const std::string& command,
                        const std::string& user) {
  // An empty user leaves the attribute out altogether.
  std::string userAttribute = user.empty() ? "" : " user=\"" + user + "\"";
  return "<taskRequest id=\"" + id + "\"><task command=\"" + command + "\"" +
         userAttribute + "/></taskRequest>";
}

std::string response(const std::string& id, const std::string& group,
                     const std::vector<std::vector<std::string>>& rows) {
  std::string text =
      "<dataResponse id=\"" + id + "\"><attrGroup name=\"" + group + "\">";
  for (const std::vector<std::string>& row : rows) {
    text += "<in><al>";
    for (const std::string& value : row) text += "<a v=\"" + value + "\"/>";
    text += "</al></in>";
  }
  return text + "</attrGroup></dataResponse>\n";
}

std::string errorResponse(const std::string& id, const std::string& group,
                          int code) {
  return "<dataResponse id=\"" + id + "\"><attrGroup name=\"" + group +
         "\"><error rc=\"" + std::to_string(code) +
         "\"/></attrGroup></dataResponse>\n";
}

void ProviderTest::SetUp() {
  // Done before and after the test, because the module state outlives a single Provider.
  resetModuleState();
  provider_.port(agent_.port());
}

void ProviderTest::TearDown() {
  // A closed connection ends run() wherever the test stopped.
  if (runner_.joinable()) {
    agent_.disconnect(false);
    runner_.join();
  }
  resetModuleState();
}

std::string ProviderTest::start() {
  // Set before the thread exists, so that it cannot overwrite the result of a run() that returns
  // at once.
  result_ = kStillRunning;
  runner_ = std::thread([this] { result_ = provider_.run(); });
  EXPECT_TRUE(agent_.accept());
  return agent_.readMessage();
}

int ProviderTest::stop(const std::string& message) {
  agent_.send(message);
  // Only after the join does result_ hold what run() returned.
  runner_.join();
  return result_;
}

std::string ProviderTest::ask(const std::string& id, const std::string& group) {
  agent_.send(dataRequest(id, group));
  return agent_.readMessage();
}

}  // namespace cpptest
