/*
 * Layers a JSON settings record from a defaults file and a data file, and writes it back so that a
 * crash leaves something readable. Loading applies the defaults first and the data file over them,
 * turning to the backup when the data file does not load. Saving copies a loadable data file to
 * the backup before replacing it. The public operations hold one lock from start to end and reach
 * the record through a Codec, whose field bindings the free Encode and Decode functions walk. The
 * path helpers below work on text alone, while the directory and file helpers touch the disk.
 */
#include "framework/storage/storage.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/file/replace.h"
#include "base/json/kind.h"
#include "base/json/writer.h"
#include "base/log/log.h"
#include "base/os/close_logged.h"
#include "base/os/errno_error.h"

namespace vizuzado::storage {
namespace {

constexpr mode_t kDirMode = 0774;
constexpr mode_t kFileMode = 0600;

// Resolves the path as text, without asking the file system, so symbolic links are not followed.
// "/a/./b/../c" gives "/a/c", "../x/.." gives "..", and "a/.." gives ".". The parts are views into
// `path`, which must outlive the loop.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t at = 0;
  // The bound includes path.size() so that a trailing slash yields one last empty part, which is
  // skipped; `at` then passes the end and the loop stops.
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the part before it unless that is itself an unresolved "..". With nothing
      // to cancel, a relative path keeps it, while a rooted one drops it, since "/.." is "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// Keeps the slash in the cut so that the parent of "/a" comes out as "/" and not as an empty
// string. "a/b" gives "a", and a bare name gives ".".
std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

// A directory at `path` counts as no file; a path that does not exist is no error.
Result<bool> FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
  if (errno == ENOENT) return false;
  return Fail(Wrap(os::ErrnoError("stat", path, errno),
                   "storage: cannot verify existence of a configuration file at path {}", path));
}

Result<std::string> ReadWhole(const std::string& path) {
  return os::ReadFile(path, "storage: failed to close a configuration file");
}

// Replaces `path` whole and syncs it to the disk, so that a crash or power cut at any moment
// leaves the old or the new contents, never a file cut short. A file made here gets mode 0600
// whatever the umask.
Status WriteDurable(const std::string& path, std::string_view data) {
  return file::ReplaceFile(path, data, {.mode = kFileMode, .ignore_umask = true, .durable = true});
}

// mkdir -p: directories made here get mode 0774 whatever the umask.
Status MakeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // The stat succeeded, so errno says nothing here and the error code is given outright.
    return Fail(os::ErrnoError("mkdir", dir, ENOTDIR));
  }
  std::string parent = DirOf(dir);
  // "/" and "." are their own parents, which is where the recursion ends.
  if (parent != dir) {
    if (auto status = MakeDirs(parent); !status) return status;
  }
  if (::mkdir(dir.c_str(), kDirMode) != 0) {
    // Saved at once, because the stat below may overwrite errno.
    int err = errno;
    // Made meanwhile by someone else: fine if it is a directory.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(os::ErrnoError("mkdir", dir, err));
  }
  // mkdir masks its mode with the umask: under 022, 0774 would become 0754. The chmod restores the
  // full mode.
  if (::chmod(dir.c_str(), kDirMode) != 0) return Fail(os::ErrnoError("chmod", dir, errno));
  // The new name is an entry in the parent, so it is the parent that is synced.
  return file::SyncDir(parent);
}

// Overlays one file on the record: members whose keys the file lacks keep their present values,
// which is what lets Load stack files.
Status LoadFile(const std::string& path, detail::Codec& record) {
  auto text = ReadWhole(path);
  if (!text) {
    return Fail(Wrap(text.error(), "storage: cannot load a configuration file from path {}", path));
  }
  if (auto status = record.Decode(*text); !status) {
    return Fail(
        Wrap(status.error(), "storage: cannot decode a configuration file at path {}", path));
  }
  return {};
}

// Folds only A to Z, independent of locale; other bytes, including those of UTF-8 sequences, must
// match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Where a syntax error is, without quoting any of the text: it may hold a password.
Error SyntaxError(std::string_view text, size_t byte) {
  // The parser counts bytes from 1 and reports one past the size when the input ran out.
  if (byte > text.size()) return Error("unexpected end of JSON input");
  size_t line = 1, column = 1;
  for (size_t i = 0; i + 1 < byte; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return Errorf("invalid JSON at line {}, column {}", line, column);
}

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  // Joining an empty `dir` with a slash would turn the relative "a" into the rooted "/a".
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

namespace detail {

Result<std::string> Encode(const std::vector<ConstBinding>& fields) {
  std::string out;
  json::Writer w(out, json::Layout::kIndented);
  w.BeginObject();
  for (const ConstBinding& field : fields) {
    w.Key(field.key);
    if (auto* text = std::get_if<const std::string*>(&field.source)) {
      // The first star follows get_if's pointer to the variant's content, the second the bound
      // member's own pointer, which must not be null.
      w.String(**text);
    } else {
      w.Bool(*std::get<const bool*>(field.source));
    }
  }
  w.EndObject();
  return out;
}

Status Decode(std::string_view text, const std::vector<Binding>& fields) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(text.begin(), text.end());
  } catch (const nlohmann::ordered_json::parse_error& e) {
    return Fail(SyntaxError(text, e.byte));
  } catch (const nlohmann::ordered_json::exception& e) {
    // Reached, for example, by a number too large for a double, such as 1e999. Only the id is
    // reported, because the library's message can quote the input.
    return Fail(Errorf("invalid JSON (error {})", e.id));
  }
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return Fail(Errorf("cannot unmarshal {} into a configuration record", json::KindName(doc)));
  }
  for (const auto& [key, value] : doc.items()) {
    if (value.is_null()) continue;
    for (const Binding& field : fields) {
      if (!EqualFoldAscii(key, field.key)) continue;
      if (auto* target = std::get_if<std::string*>(&field.target)) {
        if (!value.is_string()) {
          return Fail(Errorf("cannot unmarshal {} into field {} of type string",
                             json::KindName(value), field.key));
        }
        **target = value.get_ref<const std::string&>();
      } else {
        if (!value.is_boolean()) {
          return Fail(Errorf("cannot unmarshal {} into field {} of type bool",
                             json::KindName(value), field.key));
        }
        *std::get<bool*>(field.target) = value.get<bool>();
      }
      break;
    }
  }
  return {};
}

// Members are initialised in declaration order, so data_path_ must stay declared before
// backup_path_, which is built from it.
StorageFiles::StorageFiles(std::string_view work_dir, std::string_view config_dir,
                           std::string_view file_name)
    : data_path_(JoinPath(work_dir, file_name)),
      backup_path_(data_path_ + ".bak"),
      defaults_path_(JoinPath(config_dir, file_name)) {}

Status StorageFiles::Load(Codec& record) {
  std::lock_guard guard(lock_);
  auto data_exists = FileExists(data_path_);
  if (!data_exists) return Fail(data_exists.error());
  auto defaults_exist = FileExists(defaults_path_);
  if (!defaults_exist) return Fail(defaults_exist.error());

  if (!*data_exists && !*defaults_exist) {
    return Fail(Errorf("storage: no configuration files were found at paths: {}, {}", data_path_,
                       defaults_path_));
  }
  if (*defaults_exist) {
    // A defaults file that exists but does not load fails the whole Load, even if the data file is
    // good.
    if (auto status = LoadFile(defaults_path_, record); !status) return status;
    if (!*data_exists) return {};
  }
  auto status = LoadData(record);
  // Without defaults there is nothing to fall back to, so the error goes to the caller. With them,
  // the failed decode has left the record holding the defaults, and Load succeeds after logging.
  if (status || !*defaults_exist) return status;
  log::Error(fmt::format("storage: failed to read the configuration file at path {}, falling "
                         "back to defaults",
                         data_path_),
             {{"error", status.error()}});
  return {};
}

// Called with lock_ held; it must not lock again, as std::mutex is not recursive.
Status StorageFiles::LoadData(Codec& record) {
  auto status = LoadFile(data_path_, record);
  if (status) return status;
  auto backup_exists = FileExists(backup_path_);
  if (!backup_exists) return Fail(backup_exists.error());
  // With no backup, the data file's own error is returned; if a backup exists but fails too, the
  // backup's error is returned instead.
  if (!*backup_exists) return status;
  if (auto backup = LoadFile(backup_path_, record); !backup) return backup;
  log::Error(fmt::format("storage: failed to read the configuration file at path {}, falling "
                         "back to last backup",
                         data_path_),
             {{"error", status.error()}});
  return {};
}

Status StorageFiles::Reset(Codec& record) {
  std::lock_guard guard(lock_);
  auto defaults_exist = FileExists(defaults_path_);
  if (!defaults_exist) return Fail(defaults_exist.error());
  // Checked before anything is deleted, so a missing defaults file leaves the data and backup
  // files in place.
  if (!*defaults_exist) {
    return Fail(
        Errorf("storage: cannot reset as the default configuration file at path {} is not found",
               defaults_path_));
  }
  // The data file goes first: if removing the backup then fails, a later Load finds no data file
  // and uses the defaults without reading the leftover backup.
  for (const std::string* path : {&data_path_, &backup_path_}) {
    auto exists = FileExists(*path);
    if (!exists) return Fail(exists.error());
    if (*exists && ::unlink(path->c_str()) != 0) {
      return Fail(Wrap(os::ErrnoError("remove", *path, errno),
                       "storage: failed to remove the configuration file at path {}", *path));
    }
  }
  return LoadFile(defaults_path_, record);
}

Status StorageFiles::Save(const Codec& record) {
  std::lock_guard guard(lock_);
  std::string dir = DirOf(data_path_);
  if (auto status = MakeDirs(dir); !status) {
    return Fail(
        Wrap(status.error(), "storage: cannot create a configuration directory at path {}", dir));
  }

  // The backup is on the disk before the data file is replaced, so the previous record stays
  // readable whatever happens to the data file. A data file that would not load (a rewrite cut
  // short by a crash, or a value of the wrong kind) is not copied over the backup: that backup
  // is then the only readable record, and losing it would leave nothing but the defaults.
  auto backup = [&]() -> Status {
    auto exists = FileExists(data_path_);
    if (!exists) return Fail(exists.error());
    // Nothing to copy on a first save; a backup already there is left alone.
    if (!*exists) return {};
    auto old = ReadWhole(data_path_);
    if (!old) return Fail(old.error());
    if (auto loads = record.Check(*old); !loads) {
      log::Warn(fmt::format("storage: the configuration file at path {} does not load, keeping "
                            "the last backup",
                            data_path_),
                {{"error", loads.error()}});
      return {};
    }
    // Copies the bytes that were checked, not a fresh encoding, so keys the record does not know
    // survive in the backup.
    return WriteDurable(backup_path_, *old);
  }();
  if (!backup) {
    return Fail(Wrap(backup.error(), "storage: failed to make a configuration backup"));
  }

  // Encoded only once the backup is made: a failure here leaves the data file as it was and the
  // backup holding the same bytes.
  auto text = record.Encode();
  if (!text) {
    return Fail(
        Wrap(text.error(), "storage: cannot marshal a configuration file at path {}", data_path_));
  }
  if (auto status = WriteDurable(data_path_, *text); !status) {
    return Fail(
        Wrap(status.error(), "storage: cannot save a configuration file at path {}", data_path_));
  }
  return {};
}

}  // namespace detail
}  // namespace vizuzado::storage
