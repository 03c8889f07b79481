// One copy of the window application per user. The first copy holds a lock for its whole life and
// listens for the others; a later copy finds the lock taken, asks the first to show and raise its
// window (also when it was closed to the tray) and ends without touching the state database.
// Linux: flock on "vellowen.lock" in $XDG_RUNTIME_DIR (the data folder when unset) and a Unix
// socket "vellowen.sock" beside it. Windows: the named mutex "Local\Vellowen.SingleInstance" (one
// per signed-in session; the folder arguments are not used there), and a later copy raises the
// first copy's window itself, found by its title.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vellowen::ui {

namespace fs = std::filesystem;

// Where the lock and the socket live: $XDG_RUNTIME_DIR when set to an absolute path, else the
// data folder.
fs::path instance_dir();

class SingleInstance {
 public:
  // Takes the lock in dir (created when missing) and starts listening beside it. Absent when
  // another copy holds the lock. A lock or socket that cannot be had for any other reason does not
  // stop the program: it runs, logged, without the guard.
  static std::unique_ptr<SingleInstance> claim(const fs::path& dir = instance_dir());

  // Asks the copy holding the lock in dir to show its window; true once it has acknowledged.
  // Retries briefly while the first copy is still setting up its socket.
  static bool ask_to_show(const fs::path& dir = instance_dir());

  // Stops listening and lets the lock go.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // What a later copy's request runs (on the listening thread); until set, requests are only
  // acknowledged. Any thread.
  void on_show(std::function<void()> show);

 private:
  SingleInstance() = default;

#ifdef _WIN32
  // The named mutex, held for the program's life (null when it could not be had).
  void* mutex_ = nullptr;
  std::mutex show_mutex_;
  std::function<void()> show_;
#else
  void listen_loop();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  fs::path socket_path_;
  std::atomic<bool> stopping_{false};
  std::mutex show_mutex_;
  std::function<void()> show_;
  std::thread thread_;
#endif
};

}  // namespace vellowen::ui
