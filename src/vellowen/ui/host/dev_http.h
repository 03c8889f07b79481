// The development host's HTTP side: serves the page's folder and the bridge on the loopback
// interface, so the page can be developed and tested in any browser against the real program.
//
//   GET /, GET /{file}       the page's files, from the web folder only
//   POST /api/{operation}    Content-Type application/json, a JSON array of the operation's
//                            positional arguments, header X-Vellowen-Token: {token}
//                            -> 200 and the operation's JSON answer
//
// Refusals: a Host other than 127.0.0.1:{port} or localhost:{port}, or an Origin that is present
// and not the host's own (a page of another site, DNS rebinding): 403; a missing or wrong token:
// 403; an operation that is not published: 404; another content type or a body that is not a JSON
// array: 400; a body over MAX_BODY_BYTES: 413; a failure escaping an unguarded operation: 500 with
// {"error": SOMETHING_WENT_WRONG}. No CORS header is ever sent.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "vellowen/ui/bridge.h"

namespace httplib {
class Server;
}

namespace vellowen::ui::host {

inline constexpr std::size_t MAX_BODY_BYTES = 1024 * 1024;
inline constexpr const char* TOKEN_HEADER = "X-Vellowen-Token";

// 32 random hexadecimal characters from the system's random source.
std::string new_token();

// Whether two secrets are equal, in time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

class DevHttpServer {
 public:
  // bridge must outlive the server. The web folder's files are served as they are at each request.
  DevHttpServer(Bridge& bridge, std::filesystem::path web_dir, std::string token);
  ~DevHttpServer();
  DevHttpServer(const DevHttpServer&) = delete;
  DevHttpServer& operator=(const DevHttpServer&) = delete;

  // Binds 127.0.0.1:port and starts listening (0: a free port chosen by the system); returns the
  // port. Throws std::runtime_error when the port cannot be had.
  int bind(int port);
  // Starts answering requests on a thread of its own (and a pool of workers), and returns once it
  // does. REQUIRES: bind succeeded; called once.
  void start();
  // Stops answering and waits for the thread. Idempotent.
  void stop();

  // "http://127.0.0.1:{port}/#token={token}": where a browser opens the page.
  std::string address() const;

 private:
  Bridge& bridge_;
  std::filesystem::path web_dir_;
  std::string token_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace vellowen::ui::host
