// The real service's audit log when the file is taken from under it: removed with its
// directory, it is made again, owner-only, at the next entry; on a full disk it keeps whole
// entries only, and every entry that did not fit goes to standard error instead, once.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/common/net.h"

namespace vizuzado::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::HasSubstr;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class AuditFile : public ServiceFixture {};

TEST_F(AuditFile, RemovedWithItsDirectoryItIsMadeAgain) {
  ASSERT_NO_FATAL_FAILURE(StartCloud({}));
  ASSERT_NO_FATAL_FAILURE(StartService());
  Peer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Connect());
  Peer::ExpectStatus(peer.Send("cmd.session.stop", {{"session_id", "before"}}), "before",
                     "errored");
  ASSERT_TRUE(Eventually([] { return fs::exists(kAuditLog); }, seconds(30)));

  fs::remove_all(kAuditLog.parent_path());
  Peer::ExpectStatus(peer.Send("cmd.session.stop", {{"session_id", "after"}}), "after", "errored");
  ASSERT_TRUE(Eventually([] { return fs::exists(kAuditLog); }, seconds(30)));
  const auto lines = Lines(ReadFile(kAuditLog));
  ASSERT_EQ(lines.size(), 1u) << ReadFile(kAuditLog);
  EXPECT_THAT(lines[0], HasSubstr(R"("session_id":"after")"));
  EXPECT_EQ(fs::status(kAuditLog).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(kAuditLog.parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all);
}

TEST_F(AuditFile, AFullDiskKeepsWholeEntriesAndSendsTheRestToStandardError) {
  const fs::path dir = kAuditLog.parent_path();
  fs::create_directories(dir);
  // The sandbox's mounts are its own: this one goes with it.
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8k,mode=0700"), 0)
      << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(StartCloud({}));
  ASSERT_NO_FATAL_FAILURE(StartService());
  Peer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Connect());

  // About 200 bytes an entry: 8 KiB are full after some 40. A few a second, well within any
  // bound on refusals.
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    ids.push_back(fmt::format("full-{:02d}-{}", i, std::string(100, 'x')));
    Peer::ExpectStatus(peer.Send("cmd.session.stop", {{"session_id", ids.back()}}), ids.back(),
                       "errored");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  const std::string last = R"("session_id":")" + ids.back() + "\"";
  ASSERT_TRUE(
      Eventually([&] { return service_->Output().find(last) != std::string::npos; }, seconds(30)))
      << service_->Output();

  // Only whole entries in the file, each one JSON object, the first ones in order.
  const auto in_file = Lines(ReadFile(kAuditLog));
  ASSERT_GT(in_file.size(), 0u);
  ASSERT_LT(in_file.size(), ids.size());
  EXPECT_EQ(ReadFile(kAuditLog).back(), '\n');
  for (size_t i = 0; i < in_file.size(); ++i) {
    const auto entry = nlohmann::json::parse(in_file[i], nullptr, false);
    ASSERT_TRUE(entry.is_object()) << in_file[i];
    EXPECT_EQ(TextOf(entry, "session_id"), ids[i]);
  }
  // The rest on standard error, each once, after one note.
  const std::string out = service_->Output();
  const std::string note = "cannot write to log file \"" + kAuditLog.string() +
                           "\": No space left on device; logging to standard error";
  EXPECT_EQ(out.find(note), out.rfind(note)) << out;
  ASSERT_NE(out.find(note), std::string::npos) << out;
  for (size_t i = in_file.size(); i < ids.size(); ++i) {
    const std::string id = R"("session_id":")" + ids[i] + "\"";
    EXPECT_NE(out.find(id), std::string::npos) << ids[i];
    EXPECT_EQ(out.find(id), out.rfind(id)) << ids[i];
  }
  umount2(dir.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace vizuzado::testing
