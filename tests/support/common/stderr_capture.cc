/*
 * Points descriptor 2 at an unlinked temporary file and keeps a duplicate of the old one, which
 * the destructor puts back. Text reads the file while the capture goes on.
 */
#include "support/common/stderr_capture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace vizuzado::testing {

StderrCapture::StderrCapture() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vz-stderr-XXXXXX").string();
  file_fd_ = mkostemp(tmpl.data(), O_CLOEXEC);
  if (file_fd_ < 0) throw std::runtime_error("mkostemp failed");
  unlink(tmpl.c_str());
  // Text buffered earlier must go to the old descriptor, not into the capture.
  std::fflush(stderr);
  saved_fd_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (saved_fd_ < 0 || dup2(file_fd_, 2) < 0) throw std::runtime_error("cannot redirect stderr");
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  dup2(saved_fd_, 2);
  close(saved_fd_);
  close(file_fd_);
}

std::string StderrCapture::Text() const {
  std::fflush(stderr);
  std::string text;
  char buf[4096];
  for (off_t offset = 0;;) {
    // pread leaves the file offset alone, which descriptor 2 shares for its writes.
    const ssize_t n = pread(file_fd_, buf, sizeof buf, offset);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

}  // namespace vizuzado::testing
