// Configuration loading over files with any content: Load never crashes, and a record it loads
// saves to a data file that loads again to the same record.
//
// The input is the data file; with a NUL in it, the part before is the defaults file, and with a
// second NUL the part after that is the backup. The files live in a scratch directory (in
// /dev/shm when there is one, so that the store's flushes cost little) removed at exit.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "fuzz_check.h"
#include "internal/config/config.h"

namespace fs = std::filesystem;
namespace config = vizuzado::config;

namespace {

struct Scratch {
  fs::path root, work, conf;

  Scratch() {
    const char* base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/vz-fuzz-config-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    work = root / "work";
    conf = root / "conf";
    fs::create_directories(work);
    fs::create_directories(conf);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void Reset() {
    for (const fs::path& p :
         {work / config::kFileName,
          fs::path(work.string() + "/" + std::string(config::kFileName) + ".bak"),
          conf / config::kFileName}) {
      std::error_code ec;
      fs::remove(p, ec);
    }
  }
};

void Put(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch* scratch = [] {
    vizuzado::log::SetLevel(vizuzado::log::Level::kFatal);  // fallbacks log at error level
    static Scratch s;
    return &s;
  }();
  scratch->Reset();

  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view data_text = input;
  std::optional<std::string_view> defaults, backup;
  if (size_t nul = input.find('\0'); nul != std::string_view::npos) {
    defaults = input.substr(0, nul);
    data_text = input.substr(nul + 1);
    if (size_t second = data_text.find('\0'); second != std::string_view::npos) {
      backup = data_text.substr(second + 1);
      data_text = data_text.substr(0, second);
    }
  }
  const std::string work = scratch->work.string();
  const std::string conf = scratch->conf.string();
  Put(scratch->work / config::kFileName, data_text);
  if (defaults) Put(scratch->conf / config::kFileName, *defaults);
  if (backup) Put(work + "/" + std::string(config::kFileName) + ".bak", *backup);

  auto store = config::NewCanonicalStorage(config::New(work, conf), work, conf);
  if (!store->Load()) return 0;
  const config::Config loaded = store->Model();
  auto saved = store->Save();
  VZ_FUZZ_CHECK(saved.has_value(), saved ? "" : saved.error().message());

  auto fresh = config::NewCanonicalStorage(config::New(work, conf), work, conf);
  auto again = fresh->Load();
  VZ_FUZZ_CHECK(again.has_value(), again ? "" : again.error().message());
  VZ_FUZZ_CHECK(fresh->Model() == loaded, "the saved record loads differently");
  return 0;
}
