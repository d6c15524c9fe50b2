#pragma once
// One HTTP exchange with a note server, whose every answer is treated as hostile: the body is
// bounded, the whole exchange has a deadline, redirects are never followed (a note, a receipt token
// or a burn is meant for the server that was named, and for no other), and only http and https are
// spoken.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace hushlet::tools {

struct HttpRequest {
  std::string url;
  const char* method = "GET";
  std::optional<std::string> json_body;  // sent as application/json
  std::string bearer;                    // an Authorization: Bearer token, when not empty
  long timeout_ms = 60'000;              // the whole exchange, connecting included
  std::size_t max_answer_bytes = 64 * 1024;
};

struct HttpAnswer {
  long status = 0;
  std::string reason;  // the status line's reason phrase, as the server wrote it
  std::string body;
};

enum class HttpTrouble { no_answer, too_large };

struct HttpError {
  HttpTrouble trouble;
  std::string description;  // the HTTP client's one line; names the host, never the path
};

std::expected<HttpAnswer, HttpError> http_exchange(const HttpRequest& request);

}  // namespace hushlet::tools
