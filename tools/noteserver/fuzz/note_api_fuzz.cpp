// Input: "METHOD\nPATH\nCONTENT-TYPE\nBODY". Every answer must be well formed, and a stored note
// must come back, once, as the JSON object it was sent as. A path of "/api/requests/{id}/answer"
// answers a request made for the input; a stored answer must be fetched back, once, as sent.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "memory_store.h"
#include "metrics.h"
#include "note_api.h"
#include "rate_limiter.h"
#include "pages.h"

using namespace hushlet::noteserver;

namespace {

std::string_view next_line(std::string_view& rest) {
  auto end = rest.find('\n');
  auto line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

void require(bool ok) {
  if (!ok) std::abort();
}

bool is_error_json(const HttpResponse& res) {
  auto doc = nlohmann::json::parse(res.content(), nullptr, false);
  return doc.is_object() && doc.size() == 1 && doc.contains("error") && doc["error"].is_string();
}

// What is costly to build is built once: the pages, and the limiter's table (with a random
// seed from the kernel). Its clock moves a minute on per input, so every input finds full buckets,
// as with a fresh limiter. The store and the API are cheap and fresh for each input.
std::chrono::steady_clock::time_point fuzz_now = std::chrono::steady_clock::time_point::min();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Pages page = Pages::load(hushlet::pages::assets()).value();
  static MemoryRateLimiter limiter(2, [] { return fuzz_now; }, 64);
  fuzz_now += std::chrono::seconds(61);
  MemoryStore store;
  Metrics metrics;
  NoteApi api(store, page, metrics, &limiter);

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  HttpRequest request;
  request.method = next_line(rest);
  request.path = next_line(rest);
  request.content_type = next_line(rest);
  request.body = rest;
  request.client = "192.0.2.1";

  std::string request_id, request_receipt, answer_path;
  if (request.path == "/api/requests/{id}/answer") {
    HttpResponse made = api.handle({"POST", "/api/requests", "application/json", R"({"ttlSeconds":300})", "192.0.2.3"});
    require(made.status == 201);
    auto doc = nlohmann::json::parse(made.body);
    request_id = doc.at("id");
    request_receipt = doc.at("receipt");
    answer_path = "/api/requests/" + request_id + "/answer";
    request.path = answer_path;
  }

  require(!api.route(request.method, request.path).empty());
  HttpResponse res = api.handle(request);
  require(res.status >= 200 && res.status < 600);
  if (res.status >= 400) require(is_error_json(res));
  if (res.status == 429) require(res.retry_after_seconds && *res.retry_after_seconds > 0);
  if (!answer_path.empty() && res.status == 204) {
    // Taken: it comes back once to the receipt's holder, exactly as the body's "blob" said.
    std::string bearer = "Bearer " + request_receipt;
    HttpRequest fetch{"GET", answer_path, "", "", "192.0.2.4", bearer};
    HttpResponse fetched = api.handle(fetch);
    require(fetched.status == 200);
    auto sent = nlohmann::json::parse(request.body);
    require(nlohmann::json::parse(fetched.body) == nlohmann::json{{"blob", sent.at("blob")}});
    require(api.handle(fetch).status == 409);
    return 0;
  }
  if (res.status != 201 || request.path != "/api/notes") return 0;

  // Stored: it reads back once, as an object with a boolean hasPassword, then is gone.
  std::string id = nlohmann::json::parse(res.body).at("id");
  std::string open_path = "/api/notes/" + id + "/open";
  HttpRequest open{"POST", open_path, "", "", "192.0.2.2"};
  HttpResponse opened = api.handle(open);
  require(opened.status == 200);
  auto doc = nlohmann::json::parse(opened.body, nullptr, false);
  require(doc.is_object() && doc["blob"].is_object() && doc["blob"]["hasPassword"].is_boolean());
  require(api.handle(open).status == 404);
  return 0;
}
