/*
 * Checks the configuration record and its JSON form: which values live in the file, the exact
 * bytes a save gives, and where a load looks. The tests work through a canonical storage or a
 * service on temporary directories and compare files as whole text, in one case loading the result
 * again through a second storage. The last test names directories that do not exist, to show that
 * nothing is created before Load.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/config/service.h"
#include "support/common/temp_dir.h"
#include "support/test_paths.h"

namespace vizuzado::config {
namespace {

using testing::ReadFile;
using testing::TempDir;
namespace fs = std::filesystem;

const fs::path kShippedDir = testing::paths::kShippedConfigDir;

TEST(ConfigTest, NewHoldsOnlyTheDirectories) {
  Config want;
  want.WorkDir = "/w";
  want.ConfigDir = "/c";
  EXPECT_EQ(New("/w", "/c"), want);
}

TEST(ConfigTest, StoredLayoutFollowsTheRecord) {
  TempDir dir;
  // Each stored field gets a value of its own, so two keys swapped in the mapping would show in
  // the text. Key order, tab indents and the missing newline after the closing brace are all part
  // of the expected layout.
  Config c = New(dir.path().string(), "/nowhere");
  c.MQTTServerURI = "tcp://hub:1883";
  c.MQTTUsername = "u";
  c.MQTTPassword = "p";
  c.MQTTClientIDPrefix = "id";
  c.InfoFile = "i";
  c.LogFile = "l";
  c.LogLevel = "warn";
  c.LogFormat = "json";
  c.ConfiguredAt = "2024-05-01T11:04:05Z";
  c.AuthorizedKeysPath = "/keys";
  c.SessionCleanupInterval = "1m0s";
  c.TunnelPollingInterval = "30s";
  c.TunnelURLProd = "prod:443";
  c.TunnelURLBeta = "beta:443";
  c.VerboseSSH = true;
  auto store = NewCanonicalStorage(c, dir.path().string(), "/nowhere");
  ASSERT_TRUE(store->Save());
  EXPECT_EQ(ReadFile(dir.path() / "config.json"),
            "{\n"
            "\t\"mqtt_server_uri\": \"tcp://hub:1883\",\n"
            "\t\"mqtt_server_username\": \"u\",\n"
            "\t\"mqtt_server_password\": \"p\",\n"
            "\t\"mqtt_client_id_prefix\": \"id\",\n"
            "\t\"info_file\": \"i\",\n"
            "\t\"log_file\": \"l\",\n"
            "\t\"log_level\": \"warn\",\n"
            "\t\"log_format\": \"json\",\n"
            "\t\"configured_at\": \"2024-05-01T11:04:05Z\",\n"
            "\t\"authorized_keys_path\": \"/keys\",\n"
            "\t\"session_cleanup_interval\": \"1m0s\",\n"
            "\t\"tunnel_polling_interval\": \"30s\",\n"
            "\t\"tunnel_url_prod\": \"prod:443\",\n"
            "\t\"tunnel_url_beta\": \"beta:443\",\n"
            "\t\"verbose_ssh\": true\n"
            "}");

  // The two directories are not among the stored keys, so the model has to carry them before Load
  // for the comparison with c to hold.
  auto again =
      NewCanonicalStorage(New(dir.path().string(), "/nowhere"), dir.path().string(), "/nowhere");
  ASSERT_TRUE(again->Load());
  c.ConfigDir = "/nowhere";
  EXPECT_EQ(again->Model(), c);
}

// The defaults file installed on a hub loads, and is already in the layout a save writes.
TEST(ConfigTest, ShippedDefaultsAreCanonical) {
  TempDir work;
  // The configuration directory comes first here, while New takes the working directory first.
  auto service = NewConfigService(kShippedDir.string(), work.path().string());
  ASSERT_TRUE(service->Load());
  const Config c = service->Model();
  EXPECT_EQ(c.MQTTServerURI, "tcp://localhost:1883");
  EXPECT_EQ(c.MQTTClientIDPrefix, "vizuzado");
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.AuthorizedKeysPath, "/var/lib/kelvane/vizuzado/authorized_keys");
  EXPECT_EQ(service->GetSessionCleanupInterval(), std::chrono::minutes(1));
  EXPECT_EQ(service->GetTunnelPollingInterval(), std::chrono::seconds(30));
  EXPECT_FALSE(service->GetVerboseSSH());
  EXPECT_EQ(c.ConfiguredAt, "");

  // Save on its own does not stamp the record: a time in configured_at would make the written file
  // differ from the shipped one.
  ASSERT_TRUE(service->Save());
  EXPECT_EQ(ReadFile(work.path() / "config.json"), ReadFile(kShippedDir / "config.json"));
}

TEST(ConfigTest, ServiceKnowsItsDirectoriesAndReadsNothingUntilLoad) {
  TempDir tmp;
  std::string work = (tmp.path() / "work").string();
  std::string conf = (tmp.path() / "conf").string();
  auto service = NewConfigService(conf, work);
  EXPECT_EQ(service->Model().WorkDir, work);
  EXPECT_EQ(service->Model().ConfigDir, conf);
  EXPECT_FALSE(fs::exists(work));

  // With neither file present Load fails, and the error names the working directory's file before
  // the one in the configuration directory.
  auto status = service->Load();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "storage: no configuration files were found at paths: " +
                                          work + "/config.json, " + conf + "/config.json");
}

}  // namespace
}  // namespace vizuzado::config
