/*
 * Checks the shared settings record in two states: fresh, where only the two directories are set,
 * and saved through the canonical store, where the file must match byte for byte.
 */
#include "framework/config/default.h"

#include <gtest/gtest.h>

#include "framework/storage/storage.h"
#include "support/common/temp_dir.h"

namespace vizuzado::framework::config {
namespace {

// The whole record is compared, so a setting that gained a value of its own in
// `NewCanonicalDefault` would fail here.
TEST(DefaultTest, FreshRecordHoldsOnlyTheDirectories) {
  Default want;
  want.WorkDir = "/work";
  want.ConfigDir = "/etc/conf";
  EXPECT_EQ(NewCanonicalDefault("/work", "/etc/conf"), want);
}

// The shared settings are stored in this order and under these keys; the directories are not.
TEST(DefaultTest, StoredLayout) {
  testing::TempDir dir;
  Default d = NewCanonicalDefault(dir.path().string(), dir.path().string());
  d.MQTTServerURI = "tcp://localhost:1883";
  d.MQTTUsername = "user";
  d.MQTTPassword = "p&ss";
  d.MQTTClientIDPrefix = "vizuzado";
  d.InfoFile = "/info.json";
  d.LogFile = "/log";
  d.LogLevel = "debug";
  d.LogFormat = "json";
  d.ConfiguredAt = "2024-05-01T13:04:05+02:00";
  auto store = storage::NewCanonical(d, dir.path().string(), dir.path().string(), "config.json");
  ASSERT_TRUE(store->Save());
  // Tabs indent the members and no line feed follows the closing brace. Files in this layout are
  // what a changed key or order would no longer match.
  EXPECT_EQ(testing::ReadFile(dir.path() / "config.json"),
            "{\n"
            "\t\"mqtt_server_uri\": \"tcp://localhost:1883\",\n"
            "\t\"mqtt_server_username\": \"user\",\n"
            "\t\"mqtt_server_password\": \"p\\u0026ss\",\n"
            "\t\"mqtt_client_id_prefix\": \"vizuzado\",\n"
            "\t\"info_file\": \"/info.json\",\n"
            "\t\"log_file\": \"/log\",\n"
            "\t\"log_level\": \"debug\",\n"
            "\t\"log_format\": \"json\",\n"
            "\t\"configured_at\": \"2024-05-01T13:04:05+02:00\"\n"
            "}");
}

}  // namespace
}  // namespace vizuzado::framework::config
