// Whole-file replacement that readers and crashes never see half done: the new contents go to
// "<path>.tmp" beside the file and are renamed over it, so a reader (sshd reading its
// authorized_keys, the service's next start reading its settings) finds either the old or the
// new contents, and a kill or power cut in between leaves the old file whole.
//
// Not safe for two writers of the same path at once; callers hold their own lock.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace vizuzado::file {

struct ReplaceOptions {
  // Permission bits of a file made here; a file that exists keeps its own.
  mode_t mode = 0644;
  // true: exactly `mode`; false: `mode` less the process's file-creation mask.
  bool ignore_umask = false;
  // Sync the contents before the rename and the directory after it, so the replacement
  // survives a power cut.
  bool durable = false;
};

// Replaces the file at `path` (or, for a symbolic link, the file it names) with `data`. A
// failure before the rename leaves the file unchanged and removes the temporary file; with
// `durable`, a failure to sync the directory after it is reported with the file replaced.
Status ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options);

// Syncs the directory `dir`, so that entries made or renamed in it survive a power cut.
Status SyncDir(const std::string& dir);

}  // namespace vizuzado::file
