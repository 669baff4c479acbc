// Settings records kept in JSON files: a defaults file, a data file and a backup of the data
// file. The canonical store loads a record from them (data over defaults, falling back to the
// backup and then to the defaults alone) and saves it back in one fixed layout: one JSON object,
// keys in record order, one per line indented by a tab, no line feed after the closing brace.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/error.h"

namespace vizuzado::storage {

// A store of one record. Load, Reset and Save serialise on the store's own lock; Model takes no
// lock, so whoever shares the store between threads guards the record around it.
template <typename Record>
class Storage {
 public:
  virtual ~Storage() = default;

  // Reads the configuration files into the record.
  virtual Status Load() = 0;
  // The one in-memory record; every read fills it.
  virtual Record& Model() = 0;
  // Deletes the data and backup files and reads the defaults file into the record.
  virtual Status Reset() = 0;
  // Writes the record to the data file, after copying the old data file to the backup.
  virtual Status Save() = 0;
};

// One stored member of a record: its JSON key and the member. Text and boolean members are
// supported. Owner may be a base of the record, so a record can list its base's fields first.
template <typename Owner, typename Value>
struct Field {
  std::string_view key;
  Value Owner::*member;
};
// Spelled out for compilers without deduction for aggregates (Clang before 17).
template <typename Owner, typename Value>
Field(std::string_view, Value Owner::*) -> Field<Owner, Value>;

// A record the canonical store can keep: copyable, and listing its stored members, in file
// order, as a tuple of Fields from `static constexpr auto JsonFields()`. Members not listed
// are not stored.
template <typename R>
concept StoredRecord = std::copyable<R> && requires {
  R::JsonFields();
};

namespace detail {

// Type-erased views of a record's stored members, so the file work lives in one compiled unit.
struct Binding {
  std::string_view key;
  std::variant<std::string*, bool*> target;
};
struct ConstBinding {
  std::string_view key;
  std::variant<const std::string*, const bool*> source;
};

// The file layout of the record, written by base/json/writer.h.
Result<std::string> Encode(const std::vector<ConstBinding>& fields);
// Applies a JSON document to the members: keys match without regard to letter case, unknown
// keys are ignored, null leaves a member as it is. On error (the reason only, never the text)
// some members may have been set. Read with nlohmann-json, as every record decoded whole is
// (base/json/object_reader.h): a settings file is small and read seldom, and its reader must be
// strict and say where a syntax error is. Its ordered flavour keeps the keys in file order, so
// that of two keys that differ only in letter case the later one wins.
Status Decode(std::string_view text, const std::vector<Binding>& fields);

// Lets the file logic read and write a record it does not know the type of.
class Codec {
 public:
  virtual Result<std::string> Encode() const = 0;
  // Reads `text` into the record; on error the record is as it was.
  virtual Status Decode(std::string_view text) = 0;
  // Whether `text` would read into the record, which is left as it is.
  virtual Status Check(std::string_view text) const = 0;

 protected:
  ~Codec() = default;
};

// The paths, the lock and the file algorithms of the store, for a record seen through a
// Codec. Thread-safe.
class StorageFiles {
 public:
  StorageFiles(std::string_view work_dir, std::string_view config_dir, std::string_view file_name);

  Status Load(Codec& record);
  Status Reset(Codec& record);
  Status Save(const Codec& record);

 private:
  Status LoadData(Codec& record);

  std::mutex lock_;
  std::string data_path_;
  std::string backup_path_;
  std::string defaults_path_;
};

template <typename Record, typename BindingT>
std::vector<BindingT> Bind(Record& record) {
  std::vector<BindingT> out;
  std::apply(
      [&](const auto&... f) {
        (out.push_back(BindingT{f.key, &(record.*(f.member))}), ...);
      },
      std::remove_cv_t<Record>::JsonFields());
  return out;
}

// The canonical store: the record it owns (`model`) and its files.
template <StoredRecord Record>
class storage final : public Storage<Record>, private Codec {
 public:
  storage(Record record, std::string_view work_dir, std::string_view config_dir,
          std::string_view file_name)
      : model_(std::move(record)), files_(work_dir, config_dir, file_name) {}

  Status Load() override { return files_.Load(*this); }
  Record& Model() override { return model_; }
  Status Reset() override { return files_.Reset(*this); }
  Status Save() override { return files_.Save(*this); }

 private:
  Result<std::string> Encode() const override {
    return detail::Encode(Bind<const Record, ConstBinding>(model_));
  }

  Status Decode(std::string_view text) override {
    Record next = model_;
    if (auto status = detail::Decode(text, Bind<Record, Binding>(next)); !status) return status;
    model_ = std::move(next);
    return {};
  }

  Status Check(std::string_view text) const override {
    Record scratch = model_;
    return detail::Decode(text, Bind<Record, Binding>(scratch));
  }

  Record model_;
  StorageFiles files_;
};

}  // namespace detail

// Makes the canonical store over `record`: data file <work_dir>/<file_name>, its backup with
// ".bak" appended, defaults file <config_dir>/<file_name> (paths joined and cleaned, so "./" and
// "" name the working directory). Reads nothing.
template <StoredRecord Record>
std::unique_ptr<Storage<Record>> NewCanonical(Record record, std::string_view work_dir,
                                              std::string_view config_dir,
                                              std::string_view file_name) {
  return std::make_unique<detail::storage<Record>>(std::move(record), work_dir, config_dir,
                                                   file_name);
}

// Joins path elements and cleans the result lexically (empty elements skipped, "." and ".."
// resolved, duplicate slashes dropped; "." for an empty result).
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace vizuzado::storage
