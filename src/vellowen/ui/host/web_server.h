// The window's page and its bridge served over HTTP on the loopback interface: how the window is
// shown where no native web view is built (a browser window on the page's address), on a machine
// without a desktop (`vellowen watch --web`, reached through an SSH tunnel), and by the development
// host.
//
//   GET /, GET /{file}       the page's files, from the web folder only
//   POST /api/{operation}    Content-Type application/json, Content-Length at most MAX_BODY_BYTES,
//                            a JSON array of the operation's positional arguments, header
//                            X-Vellowen-Token: {token}
//                            -> 200 and the operation's JSON answer
//
// Whoever may call is decided from the request's headers alone, before any of its body is read:
//   403  a Host other than 127.0.0.1:{port} or localhost:{port}; an Origin that is present and not
//        the host's own (a page of another site, DNS rebinding); on a POST a missing or wrong token
//   405  a method other than GET, HEAD and POST
//   411  a POST without Content-Length, or with a transfer coding (chunked)
//   400  a Content-Length that is not one plain number
//   413  a Content-Length over MAX_BODY_BYTES
// Then: an operation that is not published: 404; another content type or a body that is not a JSON
// array: 400; a failure escaping an unguarded operation: 500 with {"error": SOMETHING_WENT_WRONG}.
// Every refusal is {"error": reason}. Every connection ends after one answer, so a body left unread
// is never taken for a next request. No CORS header is ever sent; every answer forbids framing,
// sniffing and referrers, and the page's answers carry CONTENT_SECURITY_POLICY.
#pragma once

#include <atomic>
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
// The page loads its own scripts and style sheet, and calls only this server; nothing may frame it,
// and no form or <base> may send it elsewhere. (The icon is the empty data: image.)
inline constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// 128 bits from the system's random generator (getrandom; BCryptGenRandom on Windows) as 32
// lower-case hexadecimal characters. Throws OsError when the system gives none.
std::string new_token();

// Whether two secrets are equal, in time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

class WebServer {
 public:
  // bridge must outlive the server. The web folder's files are served as they are at each request.
  // The token is the caller's secret: it appears in address() and nowhere else (never in the log).
  WebServer(Bridge& bridge, std::filesystem::path web_dir, std::string token);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds 127.0.0.1:port and starts listening (0: a free port chosen by the system); returns the
  // port. The port is this server's alone: binding one that another socket listens on fails.
  // Throws std::runtime_error with a sentence for the user when the port cannot be had.
  // REQUIRES: called once.
  int bind(int port);
  // Starts answering requests on a thread of its own (and a pool of workers), and returns once it
  // does. REQUIRES: bind succeeded; called once.
  void start();
  // Stops answering and waits for the thread. Idempotent; also before start().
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
  bool started_ = false;
  std::atomic<bool> loop_ended_{false};
};

}  // namespace vellowen::ui::host
