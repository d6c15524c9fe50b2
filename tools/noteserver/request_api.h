#pragma once
// The routes of requests for a secret: the requester registers a request and gets its id and
// receipt; one answerer posts a sealed answer; the requester fetches it once, or cancels. The
// request's public key and text never reach the server: they ride in the link's fragment.
#include <optional>
#include <string_view>

#include "http_exchange.h"
#include "metrics.h"
#include "note_store.h"

namespace hushlet::noteserver {

// The largest legal answer (100000 UTF-16 units sealed: 300016 bytes, about 400 KB of base64url,
// with the rest of its JSON), with room to spare; the page refuses the same.
inline constexpr std::size_t kMaxAnswerBytes = 512 * 1024;
// Its body: the answer as a JSON string, whose escapes take room.
inline constexpr std::size_t kMaxAnswerBodyBytes = 2 * kMaxAnswerBytes;

class RequestApi {
 public:
  RequestApi(RequestStore& store, Metrics& metrics) : store_(store), metrics_(metrics) {}

  // The route's pattern, or empty when the request is not for one of these routes.
  static std::string_view route(std::string_view method, std::string_view path);
  static bool is_route(std::string_view pattern);
  // Whether the route counts against the rate limit: the ones that write or hand out.
  static bool limited(std::string_view method, std::string_view path);

  // nullopt when the request is not for one of these routes. Never throws.
  std::optional<HttpResponse> handle(const HttpRequest& request);

 private:
  HttpResponse create(const HttpRequest& request);
  HttpResponse answer(std::string_view id, const HttpRequest& request);
  HttpResponse fetch(std::string_view id, std::string_view authorization);
  HttpResponse cancel(std::string_view id, std::string_view authorization);
  HttpResponse receipt(std::string_view id, std::string_view authorization);

  RequestStore& store_;
  Metrics& metrics_;
};

}  // namespace hushlet::noteserver
