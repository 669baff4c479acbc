#include <cstdio>

#include "base/log/log.h"

namespace vizuzado::log {
namespace {

// Minimal appending file sink; rotation is still to be written.
class RotatingFileSink : public Sink {
 public:
  RotatingFileSink(std::string path, RotationSettings settings)
      : path_(std::move(path)), settings_(std::move(settings)) {}
  ~RotatingFileSink() override {
    if (file_) std::fclose(file_);
  }
  void WriteLine(std::string_view line) override {
    if (!file_) file_ = std::fopen(path_.c_str(), "ae");
    if (!file_) return;
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }

 private:
  std::string path_;
  RotationSettings settings_;
  std::FILE* file_ = nullptr;
};

}  // namespace

std::unique_ptr<Sink> NewRotatingFileSink(std::string path, RotationSettings settings) {
  return std::make_unique<RotatingFileSink>(std::move(path), std::move(settings));
}

}  // namespace vizuzado::log
