// One backup pass per job at a time, whatever runs it: the window application's worker, a `watch`
// service, a `run-once` from a timer, or a worker that a reload let go while its pass ends. Two
// passes of one job would each keep a version of the same mirror file (so retention drops a real
// old version one pass early) and contend for the job's rows.
//
// The lock is a file per job in the data folder ("locks/{job}.lock"), locked for the whole pass:
// flock on Linux, LockFileEx on Windows. Both are held by an open file, so the system lets go of a
// lock whose process ends in any way, and both exclude a second holder inside the same process as
// well as in another. Unlike a named object, a file is shared by every session of the user (a
// service and the signed-in desktop alike). The file itself is never removed: removing it while
// another process waits on it would let two holders lock two different files.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace vellowen {

// Where the lock files live: the data folder's "locks".
std::filesystem::path pass_lock_folder();

// The lock file's name for a job id. Job ids come from the settings file, which a person may edit:
// anything but letters, digits, "-" and "_" is written as "%XX", and a long id is shortened with a
// digest, so no id can name a file outside the folder or clash with another id's file.
std::string pass_lock_name(const std::string& job_id);

class PassLock {
 public:
  // Takes the job's lock in folder (created when missing) without waiting. Null when another pass
  // holds it. Throws OsError when the lock file cannot be opened or created.
  static std::unique_ptr<PassLock> try_take(const std::filesystem::path& folder, const std::string& job_id);
  // Lets the lock go.
  ~PassLock();
  PassLock(const PassLock&) = delete;
  PassLock& operator=(const PassLock&) = delete;

 private:
  PassLock() = default;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace vellowen
