// A SQLite VFS for tests that passes everything through to the default one, except that writes or
// syncs of a database file or its write-ahead log can be made to fail, from a chosen call on, once
// or every time after. While a FaultyVfs lives it is the engine's default, so every connection
// opened in that time goes through it; the previous default comes back when it is destroyed.
#pragma once

#include <mutex>
#include <optional>

namespace vellowen::testing {

class FaultyVfs {
 public:
  enum class Op { write, sync };
  enum class File { database, wal };
  struct Fault {
    Op op;
    File file;
    int from_call = 1;       // the first failing call, counting matching calls from arm(); 1 is the next
    bool persistent = true;  // every matching call from then on fails, or only that one
  };

  // The name the shim is registered under.
  static constexpr const char* NAME = "vellowen-faulty";

  // Registers the shim and makes it the default. Only one may live at a time.
  FaultyVfs();
  // Restores the previous default and unregisters. Every connection opened through the shim must
  // be closed by then.
  ~FaultyVfs();
  FaultyVfs(const FaultyVfs&) = delete;
  FaultyVfs& operator=(const FaultyVfs&) = delete;

  // Faults matching calls from now on as described; replaces an earlier fault.
  void arm(const Fault& fault);
  // No call fails from now on.
  void lift();
  // How many calls the shim has failed since the last arm().
  int failures() const;

  // Called by the shim's file methods: whether this call is to fail.
  bool should_fail(Op op, File file);

  // The registered VFS and the one it passes calls on to.
  struct Shim;

 private:
  mutable std::mutex mutex_;
  std::optional<Fault> fault_;
  int matching_ = 0;
  int failures_ = 0;
  Shim* shim_ = nullptr;
};

}  // namespace vellowen::testing
