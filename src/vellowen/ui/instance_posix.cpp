#include "vellowen/ui/instance.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vellowen/log.h"
#include "vellowen/paths.h"

namespace vellowen::ui {
namespace {

constexpr const char* LOCK_NAME = "vellowen.lock";
constexpr const char* SOCKET_NAME = "vellowen.sock";
constexpr const char* REQUEST_SHOW = "show\n";
constexpr const char* ANSWER_OK = "ok\n";
// How long a later copy keeps trying while the first is between taking the lock and listening.
constexpr int CONNECT_ATTEMPTS = 60;
constexpr auto CONNECT_PAUSE = std::chrono::milliseconds(50);
// A peer that connects and then says nothing must not hold up the listening thread for ever.
constexpr int PEER_SECONDS = 5;

auto instance_log() { return log::get("vellowen.ui.instance"); }

bool socket_address(const fs::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const auto& text = path.native();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size());
  return true;
}

void set_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads up to a line feed (or until the peer stops); the line feed is kept.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (line.size() < 64) {
    const auto n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line += c;
    if (c == '\n') break;
  }
  return line;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

fs::path instance_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') return runtime;
  return data_dir();
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const fs::path& dir) {
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  std::error_code ec;
  fs::create_directories(dir, ec);
  const auto lock_path = dir / LOCK_NAME;
  self->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (self->lock_fd_ < 0) {
    instance_log()->warn("can't open the single-instance lock {}: {}", lock_path.string(), std::strerror(errno));
    return self;
  }
  while (::flock(self->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return nullptr;  // the destructor closes the file
    instance_log()->warn("can't take the single-instance lock {}: {}", lock_path.string(), std::strerror(errno));
    return self;
  }

  // Holding the lock, any socket left here belongs to a copy that has ended.
  const auto socket_path = dir / SOCKET_NAME;
  sockaddr_un address;
  if (!socket_address(socket_path, address)) {
    instance_log()->warn("the folder {} is too deep for the single-instance socket", dir.string());
    return self;
  }
  ::unlink(socket_path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    instance_log()->warn("can't listen on {}: {}", socket_path.string(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return self;
  }
  self->listen_fd_ = fd;
  self->socket_path_ = socket_path;
  self->thread_ = std::thread([raw = self.get()] { raw->listen_loop(); });
  return self;
}

SingleInstance::~SingleInstance() {
  stopping_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);  // lets the lock go
}

void SingleInstance::on_show(std::function<void()> show) {
  std::lock_guard guard(show_mutex_);
  show_ = std::move(show);
}

void SingleInstance::listen_loop() {
  pthread_setname_np(pthread_self(), "instance");
  while (!stopping_) {
    const int peer = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (!stopping_) instance_log()->warn("the single-instance socket stopped: {}", std::strerror(errno));
      return;
    }
    // Only the same user's programs may ask (the folder is private too, but the data folder's
    // parents need not be).
    ucred cred{};
    socklen_t length = sizeof cred;
    const bool same_user =
        ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == ::getuid();
    set_timeout(peer, PEER_SECONDS);
    if (same_user && read_line(peer) == REQUEST_SHOW) {
      instance_log()->info("another copy was started; showing the window");
      std::function<void()> show;
      {
        std::lock_guard guard(show_mutex_);
        show = show_;
      }
      if (show) show();
      write_all(peer, ANSWER_OK);
    }
    ::close(peer);
  }
}

bool SingleInstance::ask_to_show(const fs::path& dir) {
  sockaddr_un address;
  if (!socket_address(dir / SOCKET_NAME, address)) return false;
  for (int attempt = 0; attempt < CONNECT_ATTEMPTS; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(CONNECT_PAUSE);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == ENOENT || error == ECONNREFUSED || error == EINTR) continue;
      return false;
    }
    set_timeout(fd, PEER_SECONDS);
    const bool ok = write_all(fd, REQUEST_SHOW) && read_line(fd) == ANSWER_OK;
    ::close(fd);
    return ok;
  }
  return false;
}

}  // namespace vellowen::ui
