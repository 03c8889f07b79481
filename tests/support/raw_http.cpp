/*
 * Sends hand-written HTTP bytes to a server on the loopback address and splits what comes back
 * into status, headers and body. The text from request_head, plus whatever body bytes a test adds,
 * goes to raw_exchange, and header_of then looks up single headers in the result. Each exchange
 * has its own blocking socket, so nothing is kept between calls. The body stays as received, with
 * any chunk framing still in it.
 */
#include "support/raw_http.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace vellowen::testing {
namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket NO_SOCKET = INVALID_SOCKET;
void close_socket(Socket s) { ::closesocket(s); }
#else
using Socket = int;
constexpr Socket NO_SOCKET = -1;
void close_socket(Socket s) { ::close(s); }
#endif

// The guard against a server that never answers: how long one read may wait.
constexpr int GUARD_SECONDS = 60;

std::string lower(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

std::string request_head(const std::string& method, const std::string& path, const std::vector<std::string>& headers) {
  std::string head = method + " " + path + " HTTP/1.1\r\n";
  for (const auto& h : headers) head += h + "\r\n";
  return head + "\r\n";
}

RawAnswer raw_exchange(int port, const std::string& bytes) {
#ifdef _WIN32
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
  struct Cleanup {
    ~Cleanup() { ::WSACleanup(); }
  } cleanup;
#endif
  const Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == NO_SOCKET) throw std::runtime_error("no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#ifdef _WIN32
  // Winsock takes this time-out as a DWORD in milliseconds (60000 here), POSIX as a timeval. It
  // limits each recv, not the whole exchange.
  const DWORD guard = GUARD_SECONDS * 1000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&guard), sizeof guard);
#else
  const timeval guard{GUARD_SECONDS, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
#endif
  RawAnswer answer;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close_socket(s);
    return answer;
  }
  for (std::size_t sent = 0; sent < bytes.size();) {
    const auto n = ::send(s, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
    // A failed send ends only the sending; an answer the server gave early is still read below.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string received;
  char buffer[4096];
  for (;;) {
    const auto n = ::recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;  // closed by the server, or the guard ran out
    received.append(buffer, static_cast<std::size_t>(n));
  }
  close_socket(s);

  const auto end = received.find("\r\n\r\n");
  if (end == std::string::npos || !received.starts_with("HTTP/1.1 ")) return answer;
  // Keeps the last header's line end, which header_of needs to find where that line stops.
  answer.headers = received.substr(0, end + 2);
  answer.body = received.substr(end + 4);
  // "HTTP/1.1 " is 9 characters long, so the three-digit code starts at index 9.
  answer.status = std::stoi(received.substr(9, 3));
  return answer;
}

std::string header_of(const RawAnswer& answer, const std::string& name) {
  // The colon makes the whole name match: "content:" does not find "Content-Length: 5".
  const auto wanted = lower(name) + ":";
  std::size_t start = answer.headers.find("\r\n");
  while (start != std::string::npos && start + 2 < answer.headers.size()) {
    const auto end = answer.headers.find("\r\n", start + 2);
    const auto line = answer.headers.substr(start + 2, end - start - 2);
    if (lower(line).starts_with(wanted)) {
      auto value = line.substr(wanted.size());
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
    start = end;
  }
  return "";
}

}  // namespace vellowen::testing
