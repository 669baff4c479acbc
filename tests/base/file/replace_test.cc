/*
 * Exercises ReplaceFile on real files in a temporary directory: contents, permission bits,
 * symbolic links, failures and a concurrent reader. The new contents go through a sibling named
 * path + ".tmp", which several tests plant in advance or look for afterwards. Tests that compare
 * modes fix the umask first, since it takes part in the result.
 */
#include "base/file/replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "support/common/temp_dir.h"

namespace vizuzado::file {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Keeps the permission, set-id and sticky bits and drops the file type. If stat fails, the test is
// marked failed and the zeroed struct gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the umask for one scope. The umask belongs to the whole process, so the destructor puts the
// old one back even when an ASSERT leaves the test early.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ReplaceFile, NewFileTakesItsModeAndExistingFileKeepsItsOwn) {
  TempDir dir;
  ScopedUmask mask(022);
  const std::string plain = dir.Path("plain"), exact = dir.Path("exact");

  ASSERT_TRUE(ReplaceFile(plain, "one\n", {.mode = 0666}));
  EXPECT_EQ(ReadFile(plain), "one\n");
  // 0666 with the bits of 022 cleared is 0644. The next call ignores the umask; otherwise 0660
  // would come out as 0640.
  EXPECT_EQ(ModeOf(plain), 0644u);
  ASSERT_TRUE(ReplaceFile(exact, "x", {.mode = 0660, .ignore_umask = true, .durable = true}));
  EXPECT_EQ(ModeOf(exact), 0660u);

  ASSERT_EQ(::chmod(plain.c_str(), 0600), 0);
  // The file now exists with mode 0600, and that wins over the 0666 asked for here.
  ASSERT_TRUE(ReplaceFile(plain, "", {.mode = 0666}));
  EXPECT_EQ(ReadFile(plain), "");
  EXPECT_EQ(ModeOf(plain), 0600u);
  EXPECT_FALSE(fs::exists(plain + ".tmp"));
}

TEST(ReplaceFile, LeftoverTemporaryFileIsReplacedNotReused) {
  TempDir dir;
  ScopedUmask mask(022);
  const std::string path = dir.Path("f");
  // Longer than the new contents and with a wider mode, so reusing this file would show as
  // trailing 'z' bytes or as 0666.
  WriteFile(path + ".tmp", std::string(10000, 'z'));
  ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0666), 0);
  ASSERT_TRUE(ReplaceFile(path, "new", {}));
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(ReplaceFile, SymbolicLinkKeepsPointingAtTheReplacedTarget) {
  TempDir dir;
  const std::string target = dir.Path("target"), link = dir.Path("link");
  WriteFile(target, "old");
  fs::create_symlink(target, link);
  ASSERT_TRUE(ReplaceFile(link, "new", {}));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(target), "new");
}

TEST(ReplaceFile, FailureLeavesTheFileAsItWas) {
  TempDir dir;
  // No directory to put it in.
  auto missing = ReplaceFile(dir.Path("none/f"), "x", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find(dir.Path("none/f.tmp")), std::string::npos)
      << missing.error().message();
  // A directory in the way of the temporary file.
  const std::string path = dir.Path("f");
  WriteFile(path, "old");
  fs::create_directory(path + ".tmp");
  // The entry inside keeps the directory from being removed by a plain unlink or rmdir, so the
  // temporary name stays blocked.
  fs::create_directory(path + ".tmp/keep");
  EXPECT_FALSE(ReplaceFile(path, "new", {}));
  EXPECT_EQ(ReadFile(path), "old");
  // Not a regular file.
  fs::create_directory(dir.Path("d"));
  EXPECT_FALSE(ReplaceFile(dir.Path("d"), "x", {}));
  EXPECT_TRUE(fs::is_directory(dir.Path("d")));
}

// A reader that opens the file while it is being replaced over and over finds one whole
// version every time, never an empty or partial one.
TEST(ReplaceFile, ReadersSeeTheOldOrTheNewContentsNeverAMix) {
  TempDir dir;
  const std::string path = dir.Path("keys");
  // Different letters and lengths, so an empty, cut or mixed reading equals neither string.
  const std::string a(3000, 'a'), b(5000, 'b');
  ASSERT_TRUE(ReplaceFile(path, a, {}));
  std::atomic<bool> done{false};
  std::jthread writer([&] {
    // Starts with b, as the file already holds a. EXPECT rather than ASSERT lets the loop run on
    // to set done, without which the reader below would never stop.
    for (int i = 0; i < 2000; ++i) EXPECT_TRUE(ReplaceFile(path, i % 2 ? a : b, {}));
    done = true;
  });
  int reads = 0, torn = 0;
  while (!done) {
    const std::string seen = ReadFile(path);
    ++reads;
    if (seen != a && seen != b) ++torn;
  }
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

}  // namespace
}  // namespace vizuzado::file
