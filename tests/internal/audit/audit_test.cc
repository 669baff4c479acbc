/*
 * Checks audit entries first as text and then as a running trail. The entry builder and the text
 * cutter are compared with exact strings, so the order of keys, the escaping and the cuts are all
 * pinned. The trail tests then record events, read the log file back and, where a fake publisher
 * is attached, compare it with what arrived there. A hand-driven clock sets the timestamps, the
 * end of a refusal burst and the publishing retries. Closing a trail writes a burst still being
 * counted, so tests that check this let the trail go out of scope before they read the file.
 */
#include "internal/audit/audit.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "support/common/scoped_tz.h"
#include "support/common/sync.h"
#include "support/common/temp_dir.h"
#include "support/env/manual_env.h"

namespace vizuzado::audit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using session::Event;
using session::EventKind;
using ::testing::ElementsAre;
using vizuzado::testing::ManualEnv;
using vizuzado::testing::ReadFile;
using vizuzado::testing::ScopedTz;
using vizuzado::testing::TempDir;

// 2026-12-16T10:20:30.5Z
constexpr std::chrono::system_clock::time_point kAt{std::chrono::milliseconds(1797416430500)};

std::vector<std::string> Lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Only the id varies, so ids of equal length give entries of equal length; the rotation test
// counts on that to fill a file exactly.
Event Opened(std::string id) {
  return {EventKind::kOpened,
          std::move(id),
          "mqtt",
          "jump.example",
          5000,
          "SHA256:e66cwSPNdiCaSO1EulAjGwu8UVWc+6doMe4XGPBYZ44",
          4242,
          ""};
}

TEST(EntryJsonTest, KeysInOrderAndOnlyWhatIsKnown) {
  ScopedTz utc("UTC");
  struct Case {
    Event event;
    const char* want;
  } cases[] = {
      {Opened("s1"),
       R"({"time":"2026-12-16T10:20:30.5Z","event":"session.opened","session_id":"s1",)"
       R"("source":"mqtt","host":"jump.example","port":5000,)"
       R"("key_fingerprint":"SHA256:e66cwSPNdiCaSO1EulAjGwu8UVWc+6doMe4XGPBYZ44","pid":4242})"},
      {{EventKind::kRefused, "x<&>", "mqtt", "", 0, "", std::nullopt, "session not \"open\""},
       R"({"time":"2026-12-16T10:20:30.5Z","event":"session.refused","session_id":"x\u003c\u0026\u003e",)"
       R"("source":"mqtt","error":"session not \"open\""})"},
      {{EventKind::kTunnelRelaunched, "c1", "cloud", "10.0.0.1", 2201, "", 77, ""},
       R"({"time":"2026-12-16T10:20:30.5Z","event":"session.tunnel_relaunched","session_id":"c1",)"
       R"("source":"cloud","host":"10.0.0.1","port":2201,"pid":77})"},
      {{EventKind::kExpired, "", "", "", 0, "", std::nullopt, ""},
       R"({"time":"2026-12-16T10:20:30.5Z","event":"session.expired","session_id":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EntryJson(c.event, kAt), c.want);
  }
}

Event LoginEvent(EventKind kind, session::LoginDetails details, std::string error = "") {
  Event e;
  e.kind = kind;
  e.session_id = "s1";
  // An event for a removed recording carries no fingerprint, and its expected entry has no such
  // key.
  if (kind != EventKind::kRecordingRemoved) {
    e.fingerprint = "SHA256:e66cwSPNdiCaSO1EulAjGwu8UVWc+6doMe4XGPBYZ44";
  }
  e.error = std::move(error);
  e.login = std::move(details);
  return e;
}

TEST(EntryJsonTest, LoginEntriesKeysInOrder) {
  ScopedTz utc("UTC");
  // The text stops inside the event name, so that each case can finish it with login, logout or
  // recording_removed.
  const std::string head = R"({"time":"2026-12-16T10:20:30.5Z","event":"session.)";
  const std::string who =
      R"("session_id":"s1","key_fingerprint":"SHA256:e66cwSPNdiCaSO1EulAjGwu8UVWc+6doMe4XGPBYZ44",)";
  const struct {
    Event event;
    // An exit status of 0 is a result and is written, unlike a port of 0, and fields that were not
    // set are left out. The byte count 9007199254740992 is 2^53 and has to appear digit for digit,
    // not in exponent form; a whole duration such as 90 has no decimal point.
    std::string want;
  } cases[] = {
      {LoginEvent(EventKind::kLogin, {.login = "command",
                                      .command = "cat /etc/<x>\x1b",
                                      .recording = "20261216T102030Z-9-abcdef.cast",
                                      .sshd_pid = 9}),
       head + "login\"," + who +
           R"("login":"command","command":"cat /etc/\u003cx\u003e\u001b",)"
           R"("recording":"20261216T102030Z-9-abcdef.cast","sshd_pid":9})"},
      {LoginEvent(EventKind::kLogin,
                  {.login = "sftp", .recording_error = "sftp is not recorded", .sshd_pid = 10}),
       head + "login\"," + who +
           R"("login":"sftp","recording_error":"sftp is not recorded","sshd_pid":10})"},
      {LoginEvent(EventKind::kLogout, {.login = "shell",
                                       .recording = "r.cast",
                                       .sshd_pid = 9,
                                       .duration = 12.25,
                                       .exit_status = 0,
                                       .bytes_in = 10,
                                       .bytes_out = 9007199254740992,
                                       .recording_size = 8388608,
                                       .recording_sha256 = std::string(64, 'a'),
                                       .truncated = true}),
       head + "logout\"," + who +
           R"("login":"shell","recording":"r.cast","sshd_pid":9,"duration":12.25,"exit_status":0,)"
           R"("bytes_in":10,"bytes_out":9007199254740992,"recording_size":8388608,)"
           R"("recording_sha256":")" +
           std::string(64, 'a') + R"(","truncated":true})"},
      {LoginEvent(EventKind::kLogout, {.login = "shell", .sshd_pid = 9, .duration = 90},
                  "the login ended without a report"),
       head + "logout\"," + who +
           R"("login":"shell","sshd_pid":9,"duration":90,"error":"the login ended without a report"})"},
      {LoginEvent(EventKind::kRecordingRemoved, {.recording = "old.cast", .size = 77}),
       head + R"(recording_removed","session_id":"s1","recording":"old.cast","size":77})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EntryJson(c.event, kAt), c.want);
}

// A login entry as large as it can be: every text of it megabytes of what JSON escapes the
// longest, every number at its widest.
TEST(EntryJsonTest, LoginEntriesAreBoundedToo) {
  for (const std::string& worst : {std::string(1 << 20, '\x01'), std::string(1 << 20, '\xff')}) {
    Event e{EventKind::kRecordingRemoved, worst, worst, worst, 65535, worst, 2147483647, worst};
    // INT64_MIN takes 20 characters with its sign, and the duration has 17 significant digits, a
    // sign and a three-digit exponent, so the numbers take about as much room as they can.
    e.login = session::LoginDetails{.login = worst,
                                    .command = worst,
                                    .recording = worst,
                                    .recording_error = worst,
                                    .sshd_pid = INT64_MIN,
                                    .duration = -1.2345678901234567e-300,
                                    .exit_status = INT32_MIN,
                                    .bytes_in = INT64_MIN,
                                    .bytes_out = INT64_MIN,
                                    .recording_size = INT64_MIN,
                                    .recording_sha256 = worst,
                                    .truncated = false,
                                    .size = INT64_MIN};
    const std::string entry = EntryJson(e, kAt);
    EXPECT_LE(entry.size(), kMaxEntryBytes);
    EXPECT_THAT(entry, ::testing::HasSubstr(R"("cut":{"session_id":1048576,)"));
  }
}

std::string Repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The mark takes 3 bytes in UTF-8 and counts towards the bound: 253 bytes of text and the mark
// make 256.
constexpr std::string_view kMark = "\xe2\x80\xa6";  // "…"

// A cut must not split a character, so it moves back from byte 253 to the last whole one: 126
// characters of 2 bytes, 84 of 3 and 63 of 4 each end at byte 252. A run of stray continuation
// bytes has no such boundary, and all 253 bytes are kept, so the step back must not run on to an
// empty text. A text of exactly kMaxTextBytes stays as it is, without a mark.
TEST(BoundedTest, CutsOnACharacterBoundaryAndMarksTheCut) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"at the bound", std::string(kMaxTextBytes, 'a'), std::string(kMaxTextBytes, 'a')},
      {"one past", std::string(kMaxTextBytes + 1, 'a'), std::string(253, 'a') + std::string(kMark)},
      {"megabytes", std::string(1200 * 1000, 'a'), std::string(253, 'a') + std::string(kMark)},
      {"two-byte characters", Repeat("\xc3\xa9", 200),
       Repeat("\xc3\xa9", 126) + std::string(kMark)},
      {"three-byte characters", Repeat("\xe2\x82\xac", 100),
       Repeat("\xe2\x82\xac", 84) + std::string(kMark)},
      {"four-byte characters", Repeat("\xf0\x9f\x98\x80", 100),
       Repeat("\xf0\x9f\x98\x80", 63) + std::string(kMark)},
      {"stray continuation bytes", std::string(400, '\x80'),
       std::string(253, '\x80') + std::string(kMark)},
      {"controls", std::string(300, '\x1b'), std::string(253, '\x1b') + std::string(kMark)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Bounded(c.text);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), kMaxTextBytes);
  }
}

// Each cut text is named under cut with its size in bytes before the cut, so error shows 256 + 1 =
// 257. The source mqtt fits and is not listed.
TEST(EntryJsonTest, TextsPastTheBoundAreCutAndTheCutNamed) {
  ScopedTz utc("UTC");
  const Event event{EventKind::kRefused,
                    std::string(1200 * 1000, 'i'),
                    "mqtt",
                    std::string(300, 'h'),
                    5000,
                    "",
                    std::nullopt,
                    std::string(kMaxTextBytes + 1, 'e')};
  const std::string mark(kMark);
  EXPECT_EQ(EntryJson(event, kAt),
            R"({"time":"2026-12-16T10:20:30.5Z","event":"session.refused","session_id":")" +
                std::string(253, 'i') + mark + R"(","source":"mqtt","host":")" +
                std::string(253, 'h') + mark + R"(","port":5000,"error":")" +
                std::string(253, 'e') + mark +
                R"(","cut":{"session_id":1200000,"host":300,"error":257}})");

  // The largest entry there can be: every text megabytes of what JSON escapes the longest.
  for (const std::string& worst : {std::string(1 << 20, '\x01'), std::string(1 << 20, '\xff')}) {
    const Event e{
        EventKind::kTunnelRelaunched, worst, worst, worst, 65535, worst, 2147483647, worst};
    EXPECT_LE(EntryJson(e, kAt).size(), kMaxEntryBytes);
  }
}

// Reports the trail hands to its publisher, in order. The broker behind it can go away: while
// it is away every offer fails with ErrBrokerUnreachable, wrapped as a transport would.
class Published {
 public:
  // The returned function keeps a pointer to this object, so a Published has to outlive the trail
  // that uses it; the tests declare it before the trail, which is then destroyed first.
  Publisher Sink() {
    return [this](message::VexaMessage& report) -> Status {
      std::lock_guard lock(mu_);
      // Each offer is counted before it can fail, so AwaitAttempts sees refused offers as well,
      // while Await waits only for accepted ones.
      attempts_.Increment();
      if (!up_) return Fail(Wrap(ErrBrokerUnreachable, "fake transport: not connected"));
      if (fail_next_) {
        Error err = *std::exchange(fail_next_, std::nullopt);
        return Fail(err);
      }
      // The report is stored before the count goes up, so whoever sees the count reach n finds at
      // least n reports.
      reports_.push_back(report);
      count_.Increment();
      return Status{};
    };
  }
  std::vector<message::VexaMessage> Await(int n) {
    // The wait happens before the lock is taken, since the sink needs mu_ to store the very
    // reports being waited for. The copy may hold more than n reports, and fewer if the wait
    // failed.
    EXPECT_TRUE(count_.AwaitAtLeast(n));
    std::lock_guard lock(mu_);
    return reports_;
  }
  // The entries of the first `n` reports.
  std::vector<std::string> Entries(int n) {
    std::vector<std::string> entries;
    for (const auto& r : Await(n)) entries.push_back(std::get<message::ObjectJson>(r.value).json);
    return entries;
  }
  bool AwaitAttempts(int n) { return attempts_.AwaitAtLeast(n); }
  void SetUp(bool up) {
    std::lock_guard lock(mu_);
    up_ = up;
  }
  void FailNext(Error err) {
    std::lock_guard lock(mu_);
    fail_next_ = std::move(err);
  }

 private:
  std::mutex mu_;
  bool up_ = true;
  std::optional<Error> fail_next_;
  std::vector<message::VexaMessage> reports_;
  vizuzado::testing::Counter count_;
  vizuzado::testing::Counter attempts_;
};

// The session id an entry names.
std::string IdOf(const std::string& entry) {
  const size_t at = entry.find("\"session_id\":\"");
  if (at == std::string::npos) return "";
  // The searched text is 14 characters long, from its first quote to the one that opens the id.
  // The id is taken to end at the next quote, so this fits only ids without an escaped quote.
  const size_t from = at + 14;
  return entry.substr(from, entry.find('"', from) - from);
}

Event Refused(std::string id, std::string reason = "session not open") {
  return {EventKind::kRefused, std::move(id), "mqtt", "", 0, "", std::nullopt, std::move(reason)};
}

class TrailTest : public ::testing::Test {
 protected:
  Settings At(const fs::path& path) {
    Settings s;
    s.path = path.string();
    s.env = env_;
    return s;
  }

  ScopedTz utc_{"UTC"};
  TempDir dir_;
  std::shared_ptr<ManualEnv> env_ = std::make_shared<ManualEnv>(kAt.time_since_epoch());
};

TEST_F(TrailTest, WritesEveryEventAndPublishesTheSameObject) {
  const fs::path path = dir_.path() / "log" / "vizuzado" / "audit.log";
  Published published;
  {
    auto trail = NewTrail(At(path), published.Sink());
    trail->Record(Opened("s1"));
    env_->Advance(1s);
    trail->Record({EventKind::kStopped, "s1", "mqtt", "jump.example", 5000, "", 4242, ""});
    auto reports = published.Await(2);
    ASSERT_EQ(reports.size(), 2u);
    const auto lines = Lines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], EntryJson(Opened("s1"), kAt));
    EXPECT_THAT(lines[1], ::testing::StartsWith(
                              R"({"time":"2026-12-16T10:20:31.5Z","event":"session.stopped",)"));
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(reports[i].type, "evt.session.audit_report");
      EXPECT_EQ(reports[i].service, "vizuzado");
      EXPECT_EQ(reports[i].value_type, "object");
      // The JSON is compared as text, so the report must hold the very bytes of the line, not only
      // the same fields.
      EXPECT_EQ(std::get<message::ObjectJson>(reports[i].value).json, lines[i]);
    }
  }
  // Owner only: the file 0600, the directories the trail made 0700.
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TrailTest, RecordsWhateverTheLogLevel) {
  const auto level = log::GetLevel();
  log::SetLevel(log::Level::kPanic);
  const fs::path path = dir_.path() / "audit.log";
  // The trail is a temporary, so it is closed at the end of this statement, before the file is
  // read; without a publisher the entry only goes to the file.
  NewTrail(At(path), nullptr)->Record(Opened("s1"));
  log::SetLevel(level);
  EXPECT_THAT(Lines(path), ElementsAre(EntryJson(Opened("s1"), kAt)));
}

// Write system calls made by the calling thread so far.
long ThreadWrites() {
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  long value = 0;
  // The file holds pairs of a name and a number; syscw counts this thread's write calls, and -1
  // stands for a system without the file or the field.
  while (io >> key >> value) {
    if (key == "syscw:") return value;
  }
  return -1;
}

TEST_F(TrailTest, OneWritePerLine) {
  if (ThreadWrites() < 0) GTEST_SKIP() << "no /proc/thread-self/io here";
  const fs::path path = dir_.path() / "audit.log";
  auto trail = NewTrail(At(path), nullptr);
  trail->Record(Opened("warm-up"));  // the file is opened on the first line
  const long before = ThreadWrites();
  for (int i = 0; i < 20; ++i) trail->Record(Opened("s" + std::to_string(i)));
  // The count is per thread, so a figure of 20 also shows that Record writes in the caller's own
  // thread, and a separate write for the newline would make it 40.
  EXPECT_EQ(ThreadWrites() - before, 20);
  EXPECT_EQ(Lines(path).size(), 21u);
}

TEST_F(TrailTest, RotatesWithTheServiceLogsRotationAndKeepsItsBackups) {
  const fs::path path = dir_.path() / "audit.log";
  Settings settings = At(path);
  // The extra byte is the newline. Ids such as s07 and timestamps that all end in .5Z keep each
  // entry at this length, because the clock moves by whole seconds.
  const size_t line = EntryJson(Opened("s00"), kAt).size() + 1;
  settings.max_bytes = static_cast<int64_t>(3 * line);  // three lines a file
  // With two backups allowed, the third rotation removes the first one, which held s00 to s02.
  settings.max_backups = 2;
  auto trail = NewTrail(settings, nullptr);
  for (int i = 0; i < 12; ++i) {
    trail->Record(Opened(fmt::format("s{:02d}", i)));
    env_->Advance(1s);  // each backup's name carries the time of its rotation
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  // Rotations at the 4th, 7th and 10th lines (at 10:20:33.5, :36.5, :39.5); the oldest is gone.
  EXPECT_THAT(names, ElementsAre("audit-000002-2026-12-16T10-20-36.500.log",
                                 "audit-000003-2026-12-16T10-20-39.500.log", "audit.log"));
  // Whole lines only, each file the three lines it took before its rotation.
  auto ids = [&](const std::string& name) {
    std::vector<std::string> out;
    for (const auto& l : Lines(dir_.path() / name)) {
      EXPECT_EQ(l.size() + 1, line);
      out.push_back(l.substr(l.find("\"session_id\":\"") + 14, 3));
    }
    return out;
  };
  EXPECT_THAT(ids("audit-000002-2026-12-16T10-20-36.500.log"), ElementsAre("s03", "s04", "s05"));
  EXPECT_THAT(ids("audit-000003-2026-12-16T10-20-39.500.log"), ElementsAre("s06", "s07", "s08"));
  EXPECT_THAT(ids("audit.log"), ElementsAre("s09", "s10", "s11"));
}

TEST_F(TrailTest, RefusalsPastTenASecondAreCountedIntoOneEntryWhenTheBurstEnds) {
  const fs::path path = dir_.path() / "audit.log";
  Published published;
  auto trail = NewTrail(At(path), published.Sink());
  trail->Record(Opened("s1"));
  // These use up the pace for the current second, so each is written in full; with the opened
  // entry the file then has 1 + 10 = 11 lines.
  for (int i = 0; i < kRefusalsPerSecond; ++i) trail->Record(Refused(fmt::format("r{}", i)));
  // Past the pace: counted, with twelve reasons of which the first eight seen are listed.
  env_->Advance(100ms);
  std::vector<std::string> reasons = {"session not open", "session not initiated"};
  for (int k = 0; k < 10; ++k) reasons.push_back(fmt::format("too many sessions: {}", k));
  // The 2000 refusals go round twelve reasons: 2000 = 166 * 12 + 8, so the last four reasons,
  // which find the list full, come 166 times each, and 4 * 166 = 664 are unlisted.
  for (size_t i = 0; i < 2000; ++i) {
    trail->Record(Refused(fmt::format("b{}", i), reasons[i % reasons.size()]));
  }
  env_->Advance(800ms);
  // It comes 900 ms after the first ten, still within their second, and raises the count to 2001;
  // its reason is already on the list. The quiet second is measured from here: 31.4 s + 1 s = 32.4
  // s.
  trail->Record(Refused("late"));
  // A second without a refusal ends the burst, and nothing before.
  env_->Advance(999ms);
  // The trail's thread must be waiting for the remaining 1 ms; only then does the line count below
  // show that it has not written the burst early.
  ASSERT_TRUE(env_->AwaitWaitingUntil(env_->SteadyNow() + 1ms));
  EXPECT_EQ(Lines(path).size(), 11u);
  env_->Advance(1ms);
  const auto entries = published.Entries(12);
  EXPECT_EQ(entries[11],
            R"({"time":"2026-12-16T10:20:32.4Z","event":"session.refused_burst","count":2001,)"
            R"("first":"2026-12-16T10:20:30.6Z","last":"2026-12-16T10:20:31.4Z",)"
            R"("reasons":["session not open","session not initiated","too many sessions: 0",)"
            R"("too many sessions: 1","too many sessions: 2","too many sessions: 3",)"
            R"("too many sessions: 4","too many sessions: 5"],"unlisted":664})");
  std::vector<std::string> ids;
  for (size_t i = 0; i < 11; ++i) ids.push_back(IdOf(entries[i]));
  EXPECT_THAT(ids, ElementsAre("s1", "r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9"));
  // The pace starts over.
  trail->Record(Refused("after"));
  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(std::vector(lines.begin(), lines.begin() + 12), entries);
  EXPECT_EQ(IdOf(lines[12]), "after");
}

TEST_F(TrailTest, ABurstThatGoesOnIsWrittenEveryMinuteAndWhenTheTrailCloses) {
  const fs::path path = dir_.path() / "audit.log";
  Published published;
  {
    auto trail = NewTrail(At(path), published.Sink());
    for (int i = 0; i <= kRefusalsPerSecond; ++i) trail->Record(Refused(fmt::format("r{}", i)));
    // Two refusals a second, never a quiet one: the burst is written a minute after it began.
    for (int i = 0; i < 119; ++i) {
      env_->Advance(500ms);
      // The quiet time never reaches a second, so only the age of the burst can end it. 1 + 119
      // refusals give 120, the last one 59.5 s after the first.
      trail->Record(Refused("steady"));
    }
    EXPECT_EQ(Lines(path).size(), 10u);
    env_->Advance(500ms);
    EXPECT_EQ(published.Entries(11)[10],
              R"({"time":"2026-12-16T10:21:30.5Z","event":"session.refused_burst","count":120,)"
              R"("first":"2026-12-16T10:20:30.5Z","last":"2026-12-16T10:21:30Z",)"
              R"("reasons":["session not open"]})");
    // Then the pace starts over, and the burst it begins is written as the trail closes.
    for (int i = 0; i <= kRefusalsPerSecond; ++i) trail->Record(Refused(fmt::format("n{}", i)));
  }
  const auto lines = Lines(path);
  // Ten refusals, the burst entry, ten more refusals and the burst written at closing make 22
  // lines; n10 is the only one in the last burst.
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(IdOf(lines[20]), "n9");
  EXPECT_EQ(lines[21],
            R"({"time":"2026-12-16T10:21:30.5Z","event":"session.refused_burst","count":1,)"
            R"("first":"2026-12-16T10:21:30.5Z","last":"2026-12-16T10:21:30.5Z",)"
            R"("reasons":["session not open"]})");
}

// What wiped the trail: seven refusals with megabyte ids, then tens of thousands of small ones,
// all within a second, behind the entries of a session that is still open.
TEST_F(TrailTest, HugeTextsAndAFloodOfRefusalsLeaveTheEarlierEntriesInPlace) {
  const fs::path path = dir_.path() / "audit.log";
  const Event initiated{
      EventKind::kInitiated, "open-1", "mqtt",
      "jump.example",        5000,     "SHA256:e66cwSPNdiCaSO1EulAjGwu8UVWc+6doMe4XGPBYZ44",
      std::nullopt,          ""};
  {
    auto trail = NewTrail(At(path), nullptr);  // the product's 1 MiB and 5 backups
    trail->Record(initiated);
    trail->Record(Opened("open-1"));
    const std::string huge(1200 * 1000, 'x');
    // Only these seven and stop-0 to stop-2 fit into the pace of ten, since the clock stands
    // still; the rest, 20007 - 10 = 19997, go into one burst entry.
    for (int i = 0; i < 7; ++i) trail->Record(Refused(huge + std::to_string(i)));
    for (int i = 0; i < 20000; ++i) {
      // Reasons as long and as badly escaped as they come.
      trail->Record(Refused(
          fmt::format("stop-{}", i),
          i < 20 ? fmt::format("{:02d}", i) + std::string(1 << 20, '\x01') : "session not open"));
    }
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  // A single name shows that no rotation took place, so nothing could push out the first two
  // entries.
  EXPECT_THAT(names, ElementsAre("audit.log"));
  const auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], EntryJson(initiated, kAt));
  EXPECT_EQ(lines[1], EntryJson(Opened("open-1"), kAt));
  EXPECT_THAT(lines[2], ::testing::HasSubstr(R"("cut":{"session_id":1200001})"));
  EXPECT_EQ(IdOf(lines[11]), "stop-2");
  EXPECT_THAT(lines[12],
              ::testing::StartsWith(R"({"time":"2026-12-16T10:20:30.5Z",)"
                                    R"("event":"session.refused_burst","count":19997,)"));
  EXPECT_THAT(lines[12], ::testing::HasSubstr(R"(,"unlisted":)"));
  for (const auto& line : lines) EXPECT_LE(line.size() + 1, kMaxEntryBytes);
}

TEST_F(TrailTest, ReportsWaitWhileTheBrokerIsAwayAndFollowInOrderOnceItIsBack) {
  const fs::path path = dir_.path() / "audit.log";
  log::Capture logged;
  Published published;
  // The broker has to be away before the first event, or e000 would be published at once.
  published.SetUp(false);
  auto trail = NewTrail(At(path), published.Sink());
  trail->Record(Opened("e000"));
  // Offered, refused, offered again a second later.
  ASSERT_TRUE(published.AwaitAttempts(1));
  // The clock may move only when the retry timer is set; moved earlier, it would leave the thread
  // waiting for a full retry period counted from the later time.
  ASSERT_TRUE(env_->AwaitWaitingUntil(env_->SteadyNow() + kPublishRetry));
  env_->Advance(kPublishRetry);
  ASSERT_TRUE(published.AwaitAttempts(2));
  ASSERT_TRUE(env_->AwaitWaitingUntil(env_->SteadyNow() + kPublishRetry));
  // 299 more while it is away: the queue keeps the latest 256 behind the one being offered.
  for (int i = 1; i < 300; ++i) trail->Record(Opened(fmt::format("e{:03d}", i)));
  published.SetUp(true);
  env_->Advance(kPublishRetry);
  std::vector<std::string> want = {"e000"};
  // 299 events meet 256 places, so the oldest 43, e001 to e043, fall out and the queue starts at
  // e044; e000 is not in the queue, as it is the one being offered.
  for (int i = 44; i < 300; ++i) want.push_back(fmt::format("e{:03d}", i));
  std::vector<std::string> ids;
  for (const auto& entry : published.Entries(257)) ids.push_back(IdOf(entry));
  EXPECT_EQ(ids, want);
  EXPECT_EQ(Lines(path).size(), 300u);

  // Said once when the dropping began, and how many once the reports flowed again.
  size_t full = 0;
  std::optional<log::Entry> dropped;
  for (const auto& entry : logged.Entries()) {
    if (entry.message.starts_with("audit: the report queue is full")) ++full;
    if (entry.message.starts_with("audit: audit reports were dropped")) dropped = entry;
  }
  EXPECT_EQ(full, 1u);
  ASSERT_TRUE(dropped.has_value());
  ASSERT_EQ(dropped->fields.size(), 1u);
  EXPECT_EQ(dropped->fields[0].key, "count");
  EXPECT_EQ(dropped->fields[0].value, "43");
}

TEST_F(TrailTest, APublicationRefusedForAnotherReasonIsNotOfferedAgain) {
  log::Capture logged;
  Published published;
  // An error other than ErrBrokerUnreachable is taken as final for that report, so no retry is
  // expected.
  published.FailNext(Error("payload too large"));
  auto trail = NewTrail(At(dir_.path() / "audit.log"), published.Sink());
  trail->Record(Opened("lost"));
  trail->Record(Opened("next"));
  // Were the lost report offered again, it would arrive first, in front of next.
  const auto entries = published.Entries(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(IdOf(entries[0]), "next");
  EXPECT_TRUE(logged.Contains(log::Level::kWarning, "audit: cannot publish an audit report"));
}

}  // namespace
}  // namespace vizuzado::audit
