// HTTP spoken by hand, for what no well-behaved client sends: headers that promise a body which
// never comes, a chunked body, no length at all. The answer is read until the server closes the
// connection, without this side ever closing its own first: a server that waited for the promised
// body would keep waiting (until its own read time-out) rather than answer.
#pragma once

#include <string>
#include <vector>

namespace vellowen::testing {

struct RawAnswer {
  int status = 0;        // 0 when no answer came
  std::string headers;   // the status line and header lines as sent
  std::string body;
};

// The request's head: "{method} {path} HTTP/1.1", each header line, and the empty line. Headers
// are sent exactly as given ("Name: value"), Host included.
std::string request_head(const std::string& method, const std::string& path, const std::vector<std::string>& headers);

// Connects to 127.0.0.1:port, sends the bytes and reads the answer. A server that neither answers
// nor closes for a minute fails the exchange (status 0) instead of hanging the test.
RawAnswer raw_exchange(int port, const std::string& bytes);

// The value of the answer's header, case-insensitively by name; empty when absent.
std::string header_of(const RawAnswer& answer, const std::string& name);

}  // namespace vellowen::testing
