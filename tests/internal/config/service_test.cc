/*
 * Exercises the configuration service against real files, with defaults in one directory and saved
 * changes in another. A setter changes the record in memory, stamps it with the environment's time
 * and saves the whole record, keeping the previous data file as a backup. The fixture fixes both
 * the clock and the time zone, so the tests can compare complete files, stamp included. Building a
 * second service over the same directories stands for a restart. The later tests cover failed
 * saves, a reset, and getters and setters running at once.
 */
#include "internal/config/service.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/common/temp_dir.h"
#include "support/env/manual_env.h"

namespace vizuzado::config {
namespace {

using namespace std::chrono;
using testing::ManualEnv;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

// Runs a scope in a fixed time zone, restoring the process's own afterwards.
class Zone {
 public:
  // TZ belongs to the whole process, so a Zone should be made only while no other thread reads the
  // environment or converts local times. The old value is copied into a string because setenv may
  // invalidate the pointer getenv returned.
  explicit Zone(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // An unset TZ is kept apart from one set to an empty string, since the two can select different
  // zones. tzset makes the C library take up the restored value.
  ~Zone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

const system_clock::time_point kFirst = sys_days{2024y / May / 1} + 11h + 4min + 5s;
// One hour after kFirst, so a second save gets a stamp that can be told from the first.
const system_clock::time_point kSecond = kFirst + 1h;

// The MQTT, log file and log format keys are left out on purpose: a save still writes them, as
// empty strings, which Stored expects.
constexpr char kDefaults[] = R"({
	"log_level": "info",
	"authorized_keys_path": "/keys",
	"session_cleanup_interval": "1m0s",
	"tunnel_polling_interval": "30s",
	"tunnel_url_prod": "prod:443",
	"tunnel_url_beta": "beta:443",
	"verbose_ssh": false
})";

// A hub with a defaults file in its own configuration directory and an empty working directory.
class ServiceTest : public ::testing::Test {
 protected:
  // Only the configuration directory is made. The working directory stays absent until a save or a
  // test creates it, so a test can tell whether anything was written.
  ServiceTest() {
    fs::create_directories(conf());
    WriteFile(conf() / "config.json", kDefaults);
  }
  fs::path work() const { return tmp_.path() / "work"; }
  fs::path conf() const { return tmp_.path() / "conf"; }
  fs::path data() const { return work() / "config.json"; }
  fs::path backup() const { return work() / "config.json.bak"; }

  // Each call builds a new service over the same directories and the same clock, so a second call
  // reads what the first service saved.
  std::unique_ptr<Service> Loaded() {
    auto s = NewConfigService(conf().string(), work().string(), env_);
    EXPECT_TRUE(s->Load());
    return s;
  }

  // Members are built in this order and destroyed in reverse, so the zone is in force before
  // anything else is set up and is restored last.
  Zone utc_{"UTC"};
  std::shared_ptr<ManualEnv> env_ = [] {
    auto env = std::make_shared<ManualEnv>();
    env->SetSystemNow(kFirst);
    return env;
  }();
  TempDir tmp_;
};

// The data file after the given changes over kDefaults, with configured_at at kFirst in UTC.
std::string Stored(const std::string& level, const std::string& keys, const std::string& cleanup,
                   const std::string& polling, const std::string& prod, const std::string& beta,
                   bool verbose, const std::string& at = "2024-05-01T11:04:05Z") {
  // The arguments go into the text as they are, without escaping, so a caller passes a string in
  // the form it has inside JSON.
  return "{\n"
         "\t\"mqtt_server_uri\": \"\",\n"
         "\t\"mqtt_server_username\": \"\",\n"
         "\t\"mqtt_server_password\": \"\",\n"
         "\t\"mqtt_client_id_prefix\": \"\",\n"
         "\t\"info_file\": \"\",\n"
         "\t\"log_file\": \"\",\n"
         "\t\"log_level\": \"" +
         level +
         "\",\n"
         "\t\"log_format\": \"\",\n"
         "\t\"configured_at\": \"" +
         at +
         "\",\n"
         "\t\"authorized_keys_path\": \"" +
         keys +
         "\",\n"
         "\t\"session_cleanup_interval\": \"" +
         cleanup +
         "\",\n"
         "\t\"tunnel_polling_interval\": \"" +
         polling +
         "\",\n"
         "\t\"tunnel_url_prod\": \"" +
         prod +
         "\",\n"
         "\t\"tunnel_url_beta\": \"" +
         beta +
         "\",\n"
         "\t\"verbose_ssh\": " +
         (verbose ? "true" : "false") +
         "\n"
         "}";
}

// One setting with its setter, the getter check, and the full file expected after the save. The
// check runs twice, on the service that was changed and on one loaded afterwards.
struct SetterCase {
  std::string name;
  std::function<Status(Service&)> set;
  std::function<void(Service&)> check;  // the getter sees the new value
  std::string want_file;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in place of a dump
// of the object's bytes.
void PrintTo(const SetterCase& c, std::ostream* os) { *os << c.name; }

class Setters : public ServiceTest, public ::testing::WithParamInterface<SetterCase> {};

TEST_P(Setters, StoreStampAndSave) {
  auto s = Loaded();
  EXPECT_FALSE(fs::exists(data())) << "loading writes nothing";
  ASSERT_TRUE(GetParam().set(*s));
  GetParam().check(*s);
  EXPECT_EQ(ReadFile(data()), GetParam().want_file);
  EXPECT_FALSE(fs::exists(backup())) << "the first save has no data file to back up";

  // What was saved is what the next start reads.
  auto next = Loaded();
  GetParam().check(*next);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Setters,
    ::testing::Values(
        SetterCase{"LogLevelUnchecked", [](Service& s) { return s.SetLogLevel("LOUD"); },
                   [](Service& s) { EXPECT_EQ(s.GetLogLevel(), "LOUD"); },
                   Stored("LOUD", "/keys", "1m0s", "30s", "prod:443", "beta:443", false)},
        SetterCase{"AuthorizedKeysPath",
                   [](Service& s) { return s.SetAuthorizedKeysPath("/other/keys"); },
                   [](Service& s) { EXPECT_EQ(s.GetAuthorizedKeysPath(), "/other/keys"); },
                   Stored("info", "/other/keys", "1m0s", "30s", "prod:443", "beta:443", false)},
        SetterCase{"CleanupIntervalCanonical",
                   [](Service& s) { return s.SetSessionCleanupInterval(90s); },
                   [](Service& s) { EXPECT_EQ(s.GetSessionCleanupInterval(), 90s); },
                   Stored("info", "/keys", "1m30s", "30s", "prod:443", "beta:443", false)},
        SetterCase{"PollingIntervalCanonical",
                   [](Service& s) { return s.SetTunnelPollingInterval(1500us); },
                   [](Service& s) { EXPECT_EQ(s.GetTunnelPollingInterval(), 1500us); },
                   Stored("info", "/keys", "1m0s", "1.5ms", "prod:443", "beta:443", false)},
        SetterCase{
            "TunnelURLProdEscaped", [](Service& s) { return s.SetTunnelURLProd("a<b>&c"); },
            [](Service& s) { EXPECT_EQ(s.GetTunnelURLProd(), "a<b>&c"); },
            Stored("info", "/keys", "1m0s", "30s", "a\\u003cb\\u003e\\u0026c", "beta:443", false)},
        SetterCase{"TunnelURLBeta", [](Service& s) { return s.SetTunnelURLBeta(""); },
                   [](Service& s) { EXPECT_EQ(s.GetTunnelURLBeta(), ""); },
                   Stored("info", "/keys", "1m0s", "30s", "prod:443", "", false)},
        SetterCase{"VerboseSSH", [](Service& s) { return s.SetVerboseSSH(true); },
                   [](Service& s) { EXPECT_TRUE(s.GetVerboseSSH()); },
                   Stored("info", "/keys", "1m0s", "30s", "prod:443", "beta:443", true)}),
    [](const auto& info) { return info.param.name; });

TEST_F(ServiceTest, SecondSetterLeavesTheFirstStateInTheBackup) {
  auto s = Loaded();
  ASSERT_TRUE(s->SetTunnelURLBeta("first"));
  // The clock moves between the two saves, so the backup must hold 11:04:05 with the first value
  // and the data file 12:04:05 with the second.
  env_->SetSystemNow(kSecond);
  ASSERT_TRUE(s->SetTunnelURLBeta("second"));
  EXPECT_EQ(ReadFile(backup()), Stored("info", "/keys", "1m0s", "30s", "prod:443", "first", false));
  EXPECT_EQ(ReadFile(data()), Stored("info", "/keys", "1m0s", "30s", "prod:443", "second", false,
                                     "2024-05-01T12:04:05Z"));
  // The backup is readable and writable by its owner alone, as the stored record can hold the MQTT
  // password.
  EXPECT_EQ(fs::status(backup()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ServiceTest, SpanGettersFallBackTo15Minutes) {
  struct Case {
    std::string stored;
    span::Duration want;
  };
  // Text that does not parse, empty text included, gives 15 minutes and not the 1m0s of the
  // defaults file. Text that parses is returned as it is, even when zero or negative: 1.5h gives
  // 90 minutes and -1m gives minus one minute.
  for (const Case& c : {Case{"", 15min}, Case{"5 minutes", 15min}, Case{"90s", 90s},
                        Case{"1.5h", 90min}, Case{"-1m", -1min}, Case{"0", 0s}}) {
    fs::create_directories(work());
    WriteFile(data(), R"({"session_cleanup_interval": ")" + c.stored +
                          R"(", "tunnel_polling_interval": ")" + c.stored + R"("})");
    auto s = Loaded();
    EXPECT_EQ(s->GetSessionCleanupInterval(), c.want) << c.stored;
    EXPECT_EQ(s->GetTunnelPollingInterval(), c.want) << c.stored;
  }
}

TEST_F(ServiceTest, FailedSaveKeepsTheValueInMemory) {
  auto s = Loaded();
  // A directory at the data file's path makes the open fail with EISDIR, which holds for root too,
  // unlike a test built on permissions.
  fs::create_directories(data());  // the data file cannot be written
  auto status = s->SetTunnelURLProd("new");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "storage: cannot save a configuration file at path " +
                                          data().string() + ": open " + data().string() +
                                          ": Is a directory");
  // The value and its stamp are set before the save and are not rolled back, so after an error the
  // memory is ahead of the disk.
  EXPECT_EQ(s->GetTunnelURLProd(), "new");
  EXPECT_EQ(s->Model().ConfiguredAt, "2024-05-01T11:04:05Z");
}

// Started without a configuration directory of its own: one file serves as defaults and data.
TEST_F(ServiceTest, SameFileForDefaultsAndData) {
  fs::create_directories(work());
  WriteFile(data(), kDefaults);
  // The extra /./ spells the same directory differently. The data file must still be backed up
  // byte for byte before the save replaces it.
  auto s = NewConfigService(work().string() + "/./", work().string(), env_);
  ASSERT_TRUE(s->Load());
  ASSERT_TRUE(s->SetVerboseSSH(true));
  EXPECT_EQ(ReadFile(backup()), kDefaults);
  EXPECT_EQ(ReadFile(data()), Stored("info", "/keys", "1m0s", "30s", "prod:443", "beta:443", true));
}

// The record Model gives is the caller's own: a later change leaves it as it was, and it is
// read under the service's lock while setters run.
TEST_F(ServiceTest, ModelIsACopyThatLaterChangesLeaveAlone) {
  auto s = Loaded();
  // Bound by reference on purpose: if Model handed out the live record, the change below would
  // show through, while a copy made here would hide that.
  const Config& before = s->Model();
  ASSERT_TRUE(s->SetTunnelURLProd("changed"));
  EXPECT_EQ(before.TunnelURLProd, "prod:443");
  EXPECT_EQ(before.ConfiguredAt, "");
  EXPECT_EQ(s->Model().TunnelURLProd, "changed");

  // The jthread joins when the scope ends, and being declared after s it does so before the
  // service is destroyed.
  std::jthread writer([&s] {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(s->SetTunnelURLBeta("beta-" + std::to_string(i)));
  });
  for (int i = 0; i < 200; ++i) {
    // A read may fall before or after any of the writes, so it accepts the default or a value from
    // the loop, but not a mixture.
    const Config now = s->Model();
    EXPECT_TRUE(now.TunnelURLBeta == "beta:443" || now.TunnelURLBeta.starts_with("beta-"))
        << now.TunnelURLBeta;
  }
}

TEST_F(ServiceTest, ResetReadsDefaultsAgain) {
  auto s = Loaded();
  ASSERT_TRUE(s->SetTunnelURLProd("changed"));
  // Reset drops the saved data file as well as the values in memory, so a later start would also
  // find the defaults.
  ASSERT_TRUE(s->Reset());
  EXPECT_EQ(s->GetTunnelURLProd(), "prod:443");
  EXPECT_FALSE(fs::exists(data()));
}

TEST(FormatTimestampTest, LocalTimeWithZone) {
  struct Case {
    const char* tz;
    std::string want;
  };
  // POSIX zone strings count hours west of Greenwich, so <+02>-2 is two hours east: 11:04:05 UTC
  // becomes 13:04:05+02:00. An offset of zero is written as Z.
  for (const Case& c :
       {Case{"UTC", "2024-05-01T11:04:05Z"}, Case{"<+02>-2", "2024-05-01T13:04:05+02:00"},
        Case{"<-0330>3:30", "2024-05-01T07:34:05-03:30"},
        Case{"<+0545>-5:45", "2024-05-01T16:49:05+05:45"}}) {
    Zone zone(c.tz);
    // The added 999ms must be cut off, not rounded up to the next second.
    EXPECT_EQ(FormatTimestamp(kFirst + 999ms), c.want) << c.tz;
  }
}

// Getters and setters from several threads at once: nothing deadlocks, and the file ends as the
// last save left it.
TEST_F(ServiceTest, ConcurrentGettersAndSetters) {
  auto s = Loaded();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(s->SetTunnelURLBeta("beta-" + std::to_string(t) + "-" + std::to_string(i)));
      }
    });
    threads.emplace_back([&s] {
      for (int i = 0; i < 200; ++i) {
        EXPECT_FALSE(s->GetTunnelURLBeta().empty());
        EXPECT_EQ(s->GetSessionCleanupInterval(), 1min);
      }
    });
  }
  // Destroying the jthreads joins them, so every save is finished before the file is read again
  // and compared with the memory.
  threads.clear();
  auto next = Loaded();
  EXPECT_EQ(next->GetTunnelURLBeta(), s->GetTunnelURLBeta());
}

}  // namespace
}  // namespace vizuzado::config
