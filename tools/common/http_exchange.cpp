/*
 * Performs one blocking HTTP request with libcurl and returns the status, reason phrase and body,
 * or a short error. While curl_easy_perform runs, it hands header lines and body chunks to two
 * callbacks, which fill one Collected on the caller's stack. A body past the limit aborts the
 * transfer from inside its callback.
 */
#include "http_exchange.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace hushlet::tools {
namespace {

constexpr long kConnectMs = 10'000;

struct Collected {
  std::size_t limit = 0;
  bool too_large = false;
  HttpAnswer answer;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  // Tested before appending, so the body never grows past the limit; a body of exactly the limit
  // is accepted.
  if (c->answer.body.size() + size * count > c->limit) {
    c->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  c->answer.body.append(data, size * count);
  return size * count;
}

// Keeps the reason phrase of the last status line (a 100 Continue may come first).
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  std::string_view line(data, size * count);
  // In "HTTP/1.1 404 Not Found" the second space, at index 12, starts the reason. Without a second
  // space the reason is empty, which also clears one kept from an earlier status line.
  if (line.starts_with("HTTP/")) {
    auto code = line.find(' ');
    auto reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    std::string_view text = reason == std::string_view::npos ? std::string_view{} : line.substr(reason + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    static_cast<Collected*>(user)->answer.reason = std::string(text.substr(0, 200));
  }
  return size * count;
}

}  // namespace

std::expected<HttpAnswer, HttpError> http_exchange(const HttpRequest& request) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  curl_slist* list = nullptr;
  std::string bearer_line = request.bearer.empty() ? "" : "Authorization: Bearer " + request.bearer;
  // A null entry is a header this request does not need. "Expect:" with no value stops curl from
  // adding "Expect: 100-continue" and waiting for the server's go-ahead before it sends a body.
  for (const char* line : {"Accept: application/json", request.json_body ? "Content-Type: application/json" : nullptr,
                           "Expect:", bearer_line.empty() ? nullptr : bearer_line.c_str()}) {
    if (!line) continue;
    curl_slist* next = curl_slist_append(list, line);
    if (!next) break;
    list = next;
  }
  // curl keeps only a pointer to this list, so it must live until the transfer ends.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);
  if (!curl || !headers) return std::unexpected(HttpError{HttpTrouble::no_answer, "out of memory"});

  Collected collected;
  collected.limit = request.max_answer_bytes;
  char error[CURL_ERROR_SIZE] = "";
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // Keeps curl from using signals for its timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Connecting gets 10 s, or less when the whole exchange has less: a 3,000 ms timeout also limits
  // connecting to 3,000 ms.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(kConnectMs, request.timeout_ms));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &collected);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &collected);
  if (request.json_body) {
    // curl does not copy the body, so request must outlive the transfer. The explicit size lets
    // the body contain NUL bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.json_body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
  } else if (std::string_view(request.method) == "POST") {
    // Makes a POST without a body announce a length of zero.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
  }
  CURLcode rc = curl_easy_perform(h);
  // Comes before the rc check, because an aborted body also makes rc an error and would be
  // reported as no_answer.
  if (collected.too_large)
    return std::unexpected(HttpError{HttpTrouble::too_large,
                                     "the answer is larger than " + std::to_string(request.max_answer_bytes) + " bytes"});
  // curl may leave the buffer empty, and then the general text for the code is used.
  if (rc != CURLE_OK) return std::unexpected(HttpError{HttpTrouble::no_answer, error[0] ? error : curl_easy_strerror(rc)});
  // Statuses such as 404 or 302 are answers too, not errors; judging them is left to the caller.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &collected.answer.status);
  return std::move(collected.answer);
}

}  // namespace hushlet::tools
