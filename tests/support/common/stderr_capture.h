// Redirects the process's standard error (descriptor 2) into a temporary file while it lives,
// for tests of what reaches standard error. Not for concurrent use by several tests at once.
#pragma once

#include <string>

namespace vizuzado::testing {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();  // restores standard error
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written to standard error since the capture began.
  std::string Text() const;

 private:
  int saved_fd_ = -1;
  int file_fd_ = -1;
};

}  // namespace vizuzado::testing
