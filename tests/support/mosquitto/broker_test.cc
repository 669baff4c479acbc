// The broker fixture itself: what a test reads of the broker's log after a restart is that
// start's alone.
#include "support/mosquitto/broker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/mosquitto/test_client.h"

namespace vizuzado::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A client connects to the broker under `name`, so that the broker logs the name.
void ConnectAs(const MosquittoBroker& broker, const std::string& name) {
  TestMqttClient client(name);
  ASSERT_TRUE(client.Connect(broker.port()));
  client.Disconnect();
}

TEST(MosquittoBrokerTest, EachStartLogsToItsOwnFileAndLogJoinsThemInOrder) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start());
  ASSERT_NO_FATAL_FAILURE(ConnectAs(broker, "client-of-the-first-run"));
  broker.Kill();
  ASSERT_TRUE(broker.Start());
  ASSERT_NO_FATAL_FAILURE(ConnectAs(broker, "client-of-the-second-run"));
  ASSERT_TRUE(broker.Restart());

  // The latest start has logged nothing of a client yet; the second run's lines stay in Log.
  EXPECT_THAT(broker.RunLog(), Not(HasSubstr("client-of-the-")));
  const std::string all = broker.Log();
  const size_t first = all.find(" as client-of-the-first-run ");
  const size_t second = all.find(" as client-of-the-second-run ");
  ASSERT_NE(first, std::string::npos) << all;
  ASSERT_NE(second, std::string::npos) << all;
  EXPECT_LT(first, second);
  ASSERT_NO_FATAL_FAILURE(ConnectAs(broker, "client-of-the-third-run"));
  EXPECT_THAT(broker.RunLog(), HasSubstr(" as client-of-the-third-run "));
  EXPECT_THAT(broker.RunLog(), Not(HasSubstr("client-of-the-second-run")));
}

}  // namespace
}  // namespace vizuzado::testing
