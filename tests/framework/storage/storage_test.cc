/*
 * Checks a store that keeps one configuration record in JSON files: defaults in a configuration
 * directory, and data with its backup in a work directory. A typical test puts files in place,
 * builds a store over both directories, calls Load, Save or Reset, then compares the record, the
 * bytes on disk and the exact error text. A table of file combinations covers how Load layers the
 * files and falls back between them. The remaining tests cover modes, backups, decoding rules,
 * failures midway and path joining. The fixture leaves the work directory absent, so a test that
 * places files there has to create it first.
 */
#include "framework/storage/storage.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "base/log/log.h"
#include "support/common/temp_dir.h"

namespace vizuzado::storage {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

// A record shaped like the service's: an unstored member, a base with stored members listed
// first, then the record's own.
struct Base {
  std::string Dir;  // not stored
  std::string Name;
  std::string Note;
  // The tuple order is the key order in the saved file, as kGolden shows. Dir is left out, so its
  // value does not reach the disk.
  static constexpr auto JsonFields() {
    return std::tuple{Field{"name", &Base::Name}, Field{"note", &Base::Note}};
  }
  // Compares Dir as well, although it is not stored. A record that has Dir set therefore differs
  // from its own reloaded copy until Dir is cleared.
  bool operator==(const Base&) const = default;
};

struct Record : Base {
  std::string URL;
  bool Verbose = false;
  static constexpr auto JsonFields() {
    // Base's fields go first, giving the order name, note, url, verbose.
    return std::tuple_cat(Base::JsonFields(), std::tuple{Field{"url", &Record::URL},
                                                         Field{"verbose", &Record::Verbose}});
  }
  bool operator==(const Record&) const = default;
};

// Leaves Dir empty, so the result can equal a record that was read from a file.
Record Make(std::string name, std::string note, std::string url, bool verbose) {
  Record r;
  r.Name = std::move(name);
  r.Note = std::move(note);
  r.URL = std::move(url);
  r.Verbose = verbose;
  return r;
}

// Failure text for record comparisons. It shows Dir too, because a difference there also makes two
// records unequal.
std::string Describe(const Record& r) {
  return "{" + r.Dir + "|" + r.Name + "|" + r.Note + "|" + r.URL + "|" +
         (r.Verbose ? "true" : "false") + "}";
}

// The mask keeps the permission, set-id and sticky bits and drops the file type. EXPECT is used
// because gtest's ASSERT macros return without a value and so do not fit a function that returns
// one.
mode_t ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the umask for one scope, so modes are checked under a mask that would change them.
class Umask {
 public:
  // umask() returns the previous mask while setting the new one, which is the only way this class
  // learns what to put back. The mask belongs to the whole process, so it must not outlive the
  // test.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// A work directory and a separate configuration directory.
class StorageTest : public ::testing::Test {
 protected:
  // Only the configuration directory is made here. Leaving the work directory out lets a test see
  // Save create it.
  StorageTest() { fs::create_directory(conf_dir()); }
  fs::path work_dir() const { return tmp_.path() / "work"; }
  fs::path conf_dir() const { return tmp_.path() / "conf"; }
  fs::path data() const { return work_dir() / "config.json"; }
  fs::path backup() const { return work_dir() / "config.json.bak"; }
  fs::path defaults() const { return conf_dir() / "config.json"; }

  // Each call builds a separate store over the same two directories, so a second store with an
  // empty record shows what really reached the disk. The initial record matters to Load: fields
  // that no file sets keep its values.
  std::unique_ptr<Storage<Record>> Store(Record initial = {}) {
    return NewCanonical(std::move(initial), work_dir().string(), conf_dir().string(),
                        "config.json");
  }

  TempDir tmp_;
};

constexpr char kGolden[] =
    "{\n"
    "\t\"name\": \"a \\u003cb\\u003e \\u0026 \\\"q\\\" \\\\ \\n\",\n"
    "\t\"note\": \"\xc2\xb5s \\u2028\",\n"
    "\t\"url\": \"\",\n"
    "\t\"verbose\": true\n"
    "}";

TEST_F(StorageTest, SaveWritesTheLayoutMakingDirectoryAndFilesWithFixedModes) {
  Umask mask(0077);  // would strip the group and other bits from 0774
  Record r = Make("a <b> & \"q\" \\ \n", "\xc2\xb5s \u2028", "", true);
  // Dir is given a value so that a leak into the file would break the comparison with kGolden.
  r.Dir = "not stored";
  auto store = Store(r);
  ASSERT_TRUE(store->Save());

  EXPECT_EQ(ReadFile(data()), kGolden);
  EXPECT_FALSE(fs::exists(backup())) << "a first save has nothing to back up";
  // A plain mkdir with mode 0774 under this mask would give 0774 & ~0077 = 0700, so this holds
  // only if the mode is applied regardless of the umask.
  EXPECT_EQ(ModeOf(work_dir()), 0774u);
  EXPECT_EQ(ModeOf(data()), 0600u);

  // The saved file reads back to the same record.
  auto again = Store();
  ASSERT_TRUE(again->Load());
  // The second store started from an empty record and the file has no Dir, so the original must
  // drop it before the two can be equal.
  r.Dir.clear();
  EXPECT_EQ(again->Model(), r);
}

TEST_F(StorageTest, SaveMakesMissingParentsAndKeepsModesOfExistingFiles) {
  // The opposite of the 0077 case: nothing is stripped, so a file created with looser bits than
  // 0600 would show up here.
  Umask mask(0);
  fs::path deep = tmp_.path() / "x" / "y" / "z";
  // The configuration directory is empty here, which Save accepts.
  auto store = NewCanonical(Make("n", "", "", false), deep.string(), "", "config.json");
  ASSERT_TRUE(store->Save());
  for (const fs::path& p : {tmp_.path() / "x", tmp_.path() / "x" / "y", deep}) {
    EXPECT_EQ(ModeOf(p), 0774u) << p;
  }
  EXPECT_EQ(ModeOf(deep / "config.json"), 0600u);

  // 0640 differs from the 0600 given to new files, so the check after the next Save can tell a
  // kept mode from a fresh default.
  ASSERT_EQ(::chmod((deep / "config.json").c_str(), 0640), 0);
  ASSERT_TRUE(store->Save());
  EXPECT_EQ(ModeOf(deep / "config.json"), 0640u) << "replaced, keeping its mode";
  // The backup gets the fixed mode of a new file, not the 0640 of the data file it was copied
  // from.
  EXPECT_EQ(ModeOf(deep / "config.json.bak"), 0600u);
}

TEST_F(StorageTest, BackupHoldsThePreviousSave) {
  auto store = Store(Make("first", "", "", false));
  ASSERT_TRUE(store->Save());
  std::string first = ReadFile(data());
  // Model() gives access to the store's own record, so this edit is what the next Save writes.
  store->Model().Name = "second";
  ASSERT_TRUE(store->Save());
  EXPECT_EQ(ReadFile(backup()), first);
  EXPECT_EQ(
      ReadFile(data()),
      "{\n\t\"name\": \"second\",\n\t\"note\": \"\",\n\t\"url\": \"\",\n\t\"verbose\": false\n}");
}

// A data file that would not load (cut short by a crash, or holding a value of the wrong kind)
// is not copied over the only readable record: a second cut during the next rewrite still
// finds the backup.
TEST_F(StorageTest, BrokenDataDoesNotReplaceTheBackupOnTheNextSave) {
  // The first text is not JSON at all. The second parses, but verbose holds a string, so it is
  // found broken only when checked against the record's fields.
  for (const std::string broken : {"{broken", R"({"name": "x", "verbose": "yes"})"}) {
    SCOPED_TRACE(broken);
    fs::create_directories(work_dir());
    WriteFile(data(), broken);
    // Written in a compact form that Save does not produce, so finding the same bytes afterwards
    // proves the backup was not rewritten.
    WriteFile(backup(), R"({"name": "from backup"})");
    auto store = Store();
    ASSERT_TRUE(store->Load());
    EXPECT_EQ(store->Model().Name, "from backup");
    // Opened after Load, so that the warning looked for below comes from Save and not from the
    // earlier fallback.
    log::Capture cap;
    ASSERT_TRUE(store->Save());
    EXPECT_TRUE(cap.Contains(log::Level::kWarning, "storage: the configuration file at path " +
                                                       data().string() +
                                                       " does not load, keeping the last backup"));
    EXPECT_EQ(ReadFile(backup()), R"({"name": "from backup"})");
    EXPECT_EQ(
        ReadFile(data()),
        "{\n\t\"name\": \"from backup\",\n\t\"note\": \"\",\n\t\"url\": \"\",\n\t\"verbose\": "
        "false\n}");
  }
}

// One row of the load table: what each file holds (nullopt: absent; kDir: a directory;
// kUnreadable: a Unix socket, which exists for stat but fails to open, even for root).
constexpr char kDir[] = "<dir>";
constexpr char kUnreadable[] = "<socket>";
// The values carry a prefix for their source, and each file sets different keys, so a result shows
// where every field came from. Data over defaults, for example, gives data-name from the data,
// d-note and d-url from the defaults, and verbose true from the data.
constexpr char kGoodDefaults[] = R"({"name": "d-name", "note": "d-note", "url": "d-url"})";
constexpr char kGoodData[] = R"({"name": "data-name", "verbose": true})";
constexpr char kGoodBackup[] = R"({"name": "b-name", "url": "b-url"})";
// The error position can be counted by hand: the second line starts with a space, "url" with its
// quotes fills columns 2 to 6, the colon is 7, a space is 8, and the bad word starts at 9. That
// word also serves to check that messages do not quote file contents.
constexpr char kBroken[] = "{\"name\": \"x\",\n \"url\": secret}";
// Valid JSON with a number where a string belongs, so the expected error names the field and the
// types instead of a position.
constexpr char kWrongKind[] = R"({"name": "x", "url": 5})";

struct LoadCase {
  std::string name;
  // An absent optional means no file, while an empty string means a file with no bytes. The two
  // lead to different errors.
  std::optional<std::string> defaults, data, backup;
  std::string want_error;     // empty: the load succeeds; {data} {backup} {defaults} are paths
  // Compared only when want_error is empty.
  Record want = {};           // the record after a successful load
  std::string want_log = {};  // error line logged, if any
  // Value of the "error" field attached to that log line, which gives the cause of the fallback.
  std::string want_log_error = {};
};

// gtest finds this by argument lookup and prints the case name in failures instead of the raw
// bytes of the struct.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadTable : public StorageTest, public ::testing::WithParamInterface<LoadCase> {
 protected:
  // Fills in the real paths, which are not known when the table is written because each test has
  // its own temporary directory.
  std::string Expand(std::string text) const {
    for (auto [key, path] : {std::pair{"{data}", data()}, std::pair{"{backup}", backup()},
                             std::pair{"{defaults}", defaults()}}) {
      // Repeats until the key is gone, since a text may hold it more than once: kDataUnreadable
      // names {data} twice.
      for (size_t at; (at = text.find(key)) != std::string::npos;) {
        text.replace(at, std::string_view(key).size(), path.string());
      }
    }
    return text;
  }

  // Binds a Unix socket at `path`; the socket file stays when the descriptor is closed.
  static void MakeSocket(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a short fixed array. The strict comparison leaves room for the terminating zero
    // that strcpy adds.
    ASSERT_LT(path.string().size(), sizeof addr.sun_path) << path;
    std::strcpy(addr.sun_path, path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // Saved before close(), which may overwrite errno.
    int err = errno;
    ::close(fd);
    ASSERT_EQ(bound, 0) << path << ": " << std::strerror(err);
  }

  // The two markers are compared as whole texts before anything is written, so a file cannot be
  // given exactly one of those texts as its content.
  void Put(const fs::path& path, const std::optional<std::string>& content) {
    if (!content) return;
    if (*content == kDir) {
      fs::create_directories(path);
    } else if (*content == kUnreadable) {
      MakeSocket(path);
    } else {
      WriteFile(path, *content);
    }
  }
};

TEST_P(LoadTable, FallsBackAsDesigned) {
  const LoadCase& c = GetParam();
  // Made for each row, so a row without files tests missing files and not a missing directory.
  fs::create_directory(work_dir());
  Put(defaults(), c.defaults);
  Put(data(), c.data);
  Put(backup(), c.backup);

  log::Capture cap;
  auto store = Store();
  auto status = store->Load();
  if (c.want_error.empty()) {
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(store->Model(), c.want) << Describe(store->Model());
  } else {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), Expand(c.want_error));
    // A parse error must not repeat what the file holds, as a configuration may contain private
    // values. kBroken plants the word searched for here.
    EXPECT_EQ(status.error().message().find("secret"), std::string::npos);
  }
  // Only error entries are compared; a row says nothing about entries at other levels.
  std::vector<log::Entry> errors;
  for (auto& e : cap.Entries()) {
    if (e.level == log::Level::kError) errors.push_back(e);
  }
  if (c.want_log.empty()) {
    // gtest evaluates the streamed part only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(errors.empty()) << errors.front().message;
  } else {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, Expand(c.want_log));
    ASSERT_EQ(errors[0].fields.size(), 1u);
    EXPECT_EQ(errors[0].fields[0].key, "error");
    EXPECT_EQ(errors[0].fields[0].value, Expand(c.want_log_error));
  }
}

const std::string kDataBroken =
    "storage: cannot decode a configuration file at path {data}: invalid JSON at line 2, column 9";
const std::string kBackupBroken =
    "storage: cannot decode a configuration file at path {backup}: invalid JSON at line 2, column "
    "9";
// Opening a socket file fails with ENXIO, whose text ends this message. The file does exist, so
// this is a read failure and not a missing file.
const std::string kDataUnreadable =
    "storage: cannot load a configuration file from path {data}: open {data}: No such device or "
    "address";
const std::string kToBackup =
    "storage: failed to read the configuration file at path {data}, falling back to last backup";
// The cause logged with this line is the last failure met: the backup's error when the backup is
// broken too, otherwise the data file's.
const std::string kToDefaults =
    "storage: failed to read the configuration file at path {data}, falling back to defaults";
const std::string kNoFiles =
    "storage: no configuration files were found at paths: {data}, {defaults}";

// Row order is name, defaults, data, backup, expected error, expected record, log line, logged
// cause. The rows fix these rules: defaults are read first and the data or backup is laid over
// them; defaults that exist but fail to load fail the whole Load, even with good data; the backup
// is tried only after a data file that exists fails; a directory counts as an absent file, so one
// in place of the data does not lead to the backup. The closing lambda turns row names into test
// names, which gtest requires to be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadTable,
    ::testing::Values(
        LoadCase{
            "OnlyDefaults", kGoodDefaults, {}, {}, "", Make("d-name", "d-note", "d-url", false)},
        LoadCase{"OnlyData", {}, kGoodData, {}, "", Make("data-name", "", "", true)},
        LoadCase{"DataOverDefaultsKeepsMissingKeys",
                 kGoodDefaults,
                 kGoodData,
                 {},
                 "",
                 Make("data-name", "d-note", "d-url", true)},
        LoadCase{"BackupNotReadWhenDataIsGood", kGoodDefaults, kGoodData, kBroken, "",
                 Make("data-name", "d-note", "d-url", true)},
        LoadCase{"BrokenDataGoodBackup", kGoodDefaults, kBroken, kGoodBackup, "",
                 Make("b-name", "d-note", "b-url", false), kToBackup, kDataBroken},
        LoadCase{"BrokenDataGoodBackupNoDefaults",
                 {},
                 kBroken,
                 kGoodBackup,
                 "",
                 Make("b-name", "", "b-url", false),
                 kToBackup,
                 kDataBroken},
        LoadCase{"BothBrokenWithDefaults", kGoodDefaults, kBroken, kBroken, "",
                 Make("d-name", "d-note", "d-url", false), kToDefaults, kBackupBroken},
        LoadCase{"BrokenDataNoBackupWithDefaults",
                 kGoodDefaults,
                 kBroken,
                 {},
                 "",
                 Make("d-name", "d-note", "d-url", false),
                 kToDefaults,
                 kDataBroken},
        LoadCase{"BothBrokenNoDefaults", {}, kBroken, kBroken, kBackupBroken},
        LoadCase{"BrokenDataNoBackupNoDefaults", {}, kBroken, {}, kDataBroken},
        LoadCase{"WrongKindInData",
                 {},
                 kWrongKind,
                 {},
                 "storage: cannot decode a configuration file at path {data}: cannot unmarshal "
                 "number into field url of type string"},
        LoadCase{"EmptyData",
                 {},
                 "",
                 {},
                 "storage: cannot decode a configuration file at path {data}: unexpected end of "
                 "JSON input"},
        LoadCase{"TopLevelArray",
                 {},
                 "[]",
                 {},
                 "storage: cannot decode a configuration file at path {data}: cannot unmarshal "
                 "array into a configuration record"},
        LoadCase{"BackupIsADirectory", kGoodDefaults, kBroken, kDir, "",
                 Make("d-name", "d-note", "d-url", false), kToDefaults, kDataBroken},
        LoadCase{"NoFiles", {}, {}, {}, kNoFiles},
        LoadCase{"DataIsADirectory",
                 kGoodDefaults,
                 kDir,
                 {},
                 "",
                 Make("d-name", "d-note", "d-url", false)},
        LoadCase{"DataIsADirectoryNoDefaults", {}, kDir, kGoodBackup, kNoFiles},
        LoadCase{"BrokenDefaults",
                 kBroken,
                 kGoodData,
                 {},
                 "storage: cannot decode a configuration file at path {defaults}: invalid JSON "
                 "at line 2, column 9"},
        LoadCase{"UnreadableDefaults",
                 kUnreadable,
                 kGoodData,
                 {},
                 "storage: cannot load a configuration file from path {defaults}: open "
                 "{defaults}: No such device or address"},
        LoadCase{"UnreadableDataGoodBackup", kGoodDefaults, kUnreadable, kGoodBackup, "",
                 Make("b-name", "d-note", "b-url", false), kToBackup, kDataUnreadable},
        LoadCase{"UnreadableDataNoBackupWithDefaults",
                 kGoodDefaults,
                 kUnreadable,
                 {},
                 "",
                 Make("d-name", "d-note", "d-url", false),
                 kToDefaults,
                 kDataUnreadable},
        LoadCase{"UnreadableDataNoBackupNoDefaults", {}, kUnreadable, {}, kDataUnreadable},
        LoadCase{"WrongKindInDefaults",
                 R"({"verbose": "true"})",
                 kGoodData,
                 {},
                 "storage: cannot decode a configuration file at path {defaults}: cannot "
                 "unmarshal string into field verbose of type bool"}),
    [](const auto& info) { return info.param.name; });

TEST_F(StorageTest, DecodingMatchesKeysWithoutCaseAndSkipsNullUnknownAndAbsent) {
  fs::create_directory(work_dir());
  // Covers four rules at once: keys match in any case, null leaves note as it was, an unknown key
  // is skipped along with its nested value, and the characters < and > are accepted unescaped.
  WriteFile(data(), R"({"NAME": "upper", "Url": "<x>", "note": null, "extra": [1, {"a": 2}],
                        "VERBOSE": true})");
  // Starts from a filled record, so that an untouched field, here note, can be told from one that
  // was reset to empty.
  auto store = Store(Make("old", "kept", "old-url", false));
  ASSERT_TRUE(store->Load());
  EXPECT_EQ(store->Model(), Make("upper", "kept", "<x>", true)) << Describe(store->Model());

  // A file that is just null changes nothing; a later key wins over an earlier one.
  WriteFile(data(), "null");
  ASSERT_TRUE(store->Load());
  EXPECT_EQ(store->Model().Name, "upper");
  WriteFile(data(), R"({"name": "one", "Name": "two"})");
  ASSERT_TRUE(store->Load());
  EXPECT_EQ(store->Model().Name, "two");
}

TEST_F(StorageTest, FailedDecodingLeavesTheRecordAsItWas) {
  fs::create_directory(work_dir());
  // The good name comes before the bad url, so a decoder that stored fields as it went would
  // already have replaced "old" with "half". With no backup or defaults to fall back to, Load
  // itself fails.
  WriteFile(data(), R"({"name": "half", "url": 5})");
  auto store = Store(Make("old", "", "", false));
  ASSERT_FALSE(store->Load());
  EXPECT_EQ(store->Model().Name, "old");
}

TEST_F(StorageTest, EscapedTextReadsBack) {
  auto store = Store(Make("<&>", "", "", false));
  ASSERT_TRUE(store->Save());
  // In a raw string the backslashes are literal, so this looks for the six-character escapes in
  // the file, not for the characters they stand for.
  EXPECT_NE(ReadFile(data()).find(R"("name": "\u003c\u0026\u003e")"), std::string::npos);
  auto again = Store();
  ASSERT_TRUE(again->Load());
  EXPECT_EQ(again->Model().Name, "<&>");
}

// Without a configuration directory of its own the defaults and data paths are one file.
TEST_F(StorageTest, OneFileForDefaultsAndData) {
  fs::create_directory(work_dir());
  WriteFile(data(), R"({"name": "shared"})");
  // Another spelling of the work directory, ending in "/./", so both paths lead to one file
  // although their texts differ.
  std::string same = (work_dir() / "." / "").string();
  auto store = NewCanonical(Record{}, work_dir().string(), same, "config.json");
  ASSERT_TRUE(store->Load());
  EXPECT_EQ(store->Model().Name, "shared");
  store->Model().URL = "u";
  ASSERT_TRUE(store->Save());
  // The backup holds the old compact bytes, which shows that it was copied from the file before
  // the rewrite and not encoded from the record.
  EXPECT_EQ(ReadFile(backup()), R"({"name": "shared"})");
  EXPECT_EQ(
      ReadFile(data()),
      "{\n\t\"name\": \"shared\",\n\t\"note\": \"\",\n\t\"url\": \"u\",\n\t\"verbose\": false\n}");
}

TEST_F(StorageTest, ResetRemovesDataAndBackupAndReadsDefaultsOverTheRecord) {
  fs::create_directory(work_dir());
  WriteFile(defaults(), R"({"name": "d-name"})");
  WriteFile(data(), R"({"name": "data", "url": "data-url"})");
  WriteFile(backup(), "{}");
  auto store = Store();
  // Loading first puts data-url into the record. The defaults have no url, so the value still
  // being there after Reset shows that Reset decodes over the current record and does not start
  // from an empty one.
  ASSERT_TRUE(store->Load());
  ASSERT_TRUE(store->Reset());
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(store->Model().Name, "d-name");
  EXPECT_EQ(store->Model().URL, "data-url") << "absent from the defaults, so kept";
}

TEST_F(StorageTest, ResetWithoutDefaultsChangesNothing) {
  fs::create_directory(work_dir());
  WriteFile(data(), R"({"name": "data"})");
  auto store = Store();
  ASSERT_TRUE(store->Load());
  // Only the defaults file is missing, and the data must survive that: Reset has to look for the
  // defaults before it removes anything.
  auto status = store->Reset();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "storage: cannot reset as the default configuration file at path " +
                defaults().string() + " is not found");
  EXPECT_EQ(ReadFile(data()), R"({"name": "data"})");
  EXPECT_EQ(store->Model().Name, "data");
}

// A working directory that is a regular file: every question about its entries fails with
// ENOTDIR, which, unlike a missing file, is a real error (and, unlike permission bits, holds
// for root too).
TEST_F(StorageTest, FileSystemErrorsCarryTheirText) {
  fs::path file = tmp_.path() / "plain";
  WriteFile(file, "");
  std::string inside = (file / "config.json").string();
  auto store = NewCanonical(Record{}, file.string(), conf_dir().string(), "config.json");

  auto load = store->Load();
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().message(),
            "storage: cannot verify existence of a configuration file at path " + inside +
                ": stat " + inside + ": Not a directory");

  // The path exists but is a regular file, so the expected reason is that it is not a directory,
  // not that it already exists.
  auto save = store->Save();
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().message(), "storage: cannot create a configuration directory at path " +
                                        file.string() + ": mkdir " + file.string() +
                                        ": Not a directory");

  // Without defaults, Reset would stop at its "not found" error and would not get as far as
  // checking the data path.
  WriteFile(defaults(), "{}");
  auto reset = store->Reset();
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message(),
            "storage: cannot verify existence of a configuration file at path " + inside +
                ": stat " + inside + ": Not a directory");
}

TEST_F(StorageTest, SaveFailures) {
  // Creates the work directory too, as the parent of this one.
  fs::create_directories(data());  // a directory where the data file belongs
  auto store = Store(Make("kept", "", "", false));
  auto save = store->Save();
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().message(), "storage: cannot save a configuration file at path " +
                                        data().string() + ": open " + data().string() +
                                        ": Is a directory");
  EXPECT_EQ(store->Model().Name, "kept");

  fs::remove(data());
  // The content must load, because Save skips the backup for a data file that does not, and the
  // backup step is the one meant to fail next.
  WriteFile(data(), "{}");
  fs::create_directories(backup());
  save = store->Save();
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().message(), "storage: failed to make a configuration backup: open " +
                                        backup().string() + ": Is a directory");
  EXPECT_EQ(ReadFile(data()), "{}") << "data is not touched when the backup failed";
}

// A record whose encoding fails, seen by the file logic as the store's own record is.
class UnencodableRecord final : public detail::Codec {
 public:
  // Returns an error in place of text, to show that Save adds the path in front of the codec's own
  // message.
  Result<std::string> Encode() const override { return Fail(Error("no text for this record")); }
  // Decode and Check accept any text, which leaves Encode as the only part of this codec that can
  // fail.
  Status Decode(std::string_view) override { return {}; }
  Status Check(std::string_view) const override { return {}; }
};

TEST_F(StorageTest, EncodingFailureLeavesTheDataFile) {
  fs::create_directory(work_dir());
  WriteFile(data(), R"({"name": "old"})");
  // Uses the file layer directly, because it takes the codec as an argument to Save and so can be
  // handed one that fails.
  detail::StorageFiles files(work_dir().string(), conf_dir().string(), "config.json");
  UnencodableRecord record;
  auto save = files.Save(record);
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().message(), "storage: cannot marshal a configuration file at path " +
                                        data().string() + ": no text for this record");
  EXPECT_EQ(ReadFile(data()), R"({"name": "old"})");
  // The backup comes before the encoding, so it already holds the same old bytes.
  EXPECT_EQ(ReadFile(backup()), R"({"name": "old"})");
}

// A file that is a mount point cannot be unlinked (EBUSY), even by root. The bind mount lives in
// a mount namespace of this thread's own, so nothing outside the test sees it.
TEST_F(StorageTest, ResetReportsAFailedRemoval) {
  // Needs a privilege that ordinary users often lack, so a refusal skips the test instead of
  // failing it.
  if (::unshare(CLONE_NEWNS) != 0) {
    GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
  }
  // A new namespace can still share mount events with the one it was copied from. Marking the
  // whole tree private keeps the bind mount below from spreading back.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << std::strerror(errno);
  fs::create_directory(work_dir());
  WriteFile(defaults(), R"({"name": "d-name"})");
  WriteFile(data(), R"({"name": "data"})");
  WriteFile(backup(), R"({"name": "backup"})");
  fs::path over = tmp_.path() / "over";
  WriteFile(over, "{}");
  // The mount covers the backup, not the data file, so the first removal succeeds and the second
  // one fails.
  ASSERT_EQ(::mount(over.c_str(), backup().c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  // Runs on every exit from the test, including an early return from an ASSERT, and before the
  // fixture's tmp_ is destroyed, so the directory is no longer held by the mount at that point.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{backup().string()};

  auto store = Store(Make("kept", "", "", false));
  auto reset = store->Reset();
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message(), "storage: failed to remove the configuration file at path " +
                                         backup().string() + ": remove " + backup().string() +
                                         ": Device or resource busy");
  EXPECT_FALSE(fs::exists(data())) << "the data file goes first";
  EXPECT_EQ(store->Model().Name, "kept") << "the defaults are not read after a failure";
}

struct JoinCase {
  std::string dir, name, want;
};

TEST(JoinPathTest, JoinsAndCleans) {
  // The less obvious rows: in "/a/b/../c//" the ".." cancels b and the double slash collapses,
  // giving /a/c/x; ".." at the root stays at the root; in "a/../.." the first ".." cancels a and
  // the second has nothing left to cancel, so it is kept, giving ../x. An empty name adds no
  // trailing slash, and two empty parts give an empty path, not ".".
  for (const JoinCase& c : {
           JoinCase{"./", "config.json", "config.json"},
           JoinCase{"", "config.json", "config.json"},
           JoinCase{"/etc/vz/", "config.json", "/etc/vz/config.json"},
           JoinCase{"/a/b/../c//", "x", "/a/c/x"},
           JoinCase{"/", "x", "/x"},
           JoinCase{"/..", "x", "/x"},
           JoinCase{"../a", "x", "../a/x"},
           JoinCase{"a/../..", "x", "../x"},
           JoinCase{"a", "", "a"},
           JoinCase{"", "", ""},
       }) {
    EXPECT_EQ(JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
}

}  // namespace
}  // namespace vizuzado::storage
