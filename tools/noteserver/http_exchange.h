#pragma once
// One request and its answer as the HTTP layer (http_server.h) and the code that answers it share
// them: plain values, no sockets, so every route can be unit-tested and fuzzed on its own.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace hushlet::noteserver {

struct HttpRequest {
  std::string_view method;
  std::string_view path;  // without the query
  std::string_view content_type;
  std::string_view body;
  std::string_view client;  // the address the request counts against (client_address.h)
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  // A body that outlives the server (the reader page's files), sent without a copy.
  const std::string* lasting_body = nullptr;
  std::optional<long long> retry_after_seconds;

  std::string_view content() const { return lasting_body ? std::string_view(*lasting_body) : std::string_view(body); }
};

// Sent on every answer. The reader page's policy: nothing but this origin, nothing inline. The
// page's address holds the key after '#', which browsers never send; no referrer is sent at all.
inline constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
inline constexpr std::pair<const char*, const char*> kSecurityHeaders[] = {
    {"Content-Security-Policy", kContentSecurityPolicy},
    {"Referrer-Policy", "no-referrer"},
    {"X-Content-Type-Options", "nosniff"},
    {"Cache-Control", "no-store"},
};

// Every refusal has this form: {"error": "<one sentence>"}.
HttpResponse error_response(int status, std::string_view text);

// What answers the requests of one listening address.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // The route's pattern ("/n/{id}"), never the path: logs and metrics name routes, not notes. A
  // view of a string that lives as long as the program.
  virtual std::string_view route(std::string_view method, std::string_view path) const = 0;
  // Never throws.
  virtual HttpResponse handle(const HttpRequest& request) = 0;
};

}  // namespace hushlet::noteserver
