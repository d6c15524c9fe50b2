/*
 * Turns HTTP requests for the request routes into calls on the store, and the store's outcomes
 * into responses. match() looks the method and path up in kRoutes and cuts out the id; route(),
 * limited() and handle() all go through it, so they agree on what counts as a route. handle() then
 * passes the id, with the body or the authorization, to one handler. Handlers check their input
 * before they touch the store and keep nothing between requests.
 */
#include "request_api.h"

#include <algorithm>
#include <array>

#include "api_support.h"
#include "bounded_json.h"
#include "new_note.h"
#include "note_id.h"
#include "receipt.h"

namespace hushlet::noteserver {
namespace {

using nlohmann::json;

constexpr char kGone[] = "This request does not exist: it was cancelled, or it expired";
constexpr char kAnswered[] = "This request was already answered";
constexpr std::size_t kMaxCreateBodyBytes = 1024;

enum class Route { kCreate, kAnswer, kFetch, kCancel, kReceipt };

// pattern has {id} where the path has the real id, so what route() returns never carries one.
struct RouteSpec {
  Route route;
  std::string_view method, prefix, suffix;  // as the note routes: prefix + one segment + suffix
  std::string_view pattern;
};
// No HEAD for GET here: a HEAD of the fetch would hand out the answer with its body dropped.
constexpr std::array<RouteSpec, 5> kRoutes = {{
    {Route::kCreate, "POST", "/api/requests", "", "/api/requests"},
    {Route::kAnswer, "POST", "/api/requests/", "/answer", "/api/requests/{id}/answer"},
    {Route::kFetch, "GET", "/api/requests/", "/answer", "/api/requests/{id}/answer"},
    {Route::kCancel, "DELETE", "/api/requests/", "", "/api/requests/{id}"},
    {Route::kReceipt, "GET", "/api/requests/", "/receipt", "/api/requests/{id}/receipt"},
}};

// No method and path fit two rows, so the order of kRoutes does not matter. The segment is a view
// into path and is valid only as long as path's text.
std::pair<const RouteSpec*, std::string_view> match(std::string_view method, std::string_view path) {
  for (const auto& spec : kRoutes) {
    if (method != spec.method || !path.starts_with(spec.prefix)) continue;
    // A row without a trailing slash names one whole path; starts_with() alone would also let
    // "/api/requestsX" through.
    if (spec.suffix.empty() && !spec.prefix.ends_with('/')) {
      if (path == spec.prefix) return {&spec, {}};
      continue;
    }
    // GET /api/requests/abc/receipt leaves "abc/receipt" as rest and "abc" as segment. The suffix
    // test comes first so that the subtraction cannot wrap. An empty segment, or one with a slash
    // as in DELETE /api/requests/abc/receipt, is no match.
    auto rest = path.substr(spec.prefix.size());
    if (!rest.ends_with(spec.suffix)) continue;
    auto segment = rest.substr(0, rest.size() - spec.suffix.size());
    if (!segment.empty() && segment.find('/') == std::string_view::npos) return {&spec, segment};
  }
  return {nullptr, {}};
}

// The one member of a small JSON object body; the refusal says why when there is none.
Result<json> member_of(std::string_view body, std::size_t max_bytes, const char* name, const std::string& usage) {
  auto doc = tools::parse_bounded_json(body, 1, max_bytes);
  if (!doc) {
    if (doc.error() == tools::JsonRefusal::too_large)
      return fail("Request body is larger than " + std::to_string(max_bytes) + " bytes");
    if (doc.error() == tools::JsonRefusal::not_json) return fail("Request body is not valid JSON");
    return fail(usage);
  }
  // A valid document such as 5 or [] has no members, so it gets the usage sentence, as does an
  // object without this name.
  auto member = doc->is_object() ? doc->find(name) : doc->end();
  if (!doc->is_object() || member == doc->end()) return fail(usage);
  return *member;
}

}  // namespace

// Answering and fetching share one pattern; only the method tells them apart.
std::string_view RequestApi::route(std::string_view method, std::string_view path) {
  auto [spec, segment] = match(method, path);
  return spec ? spec->pattern : std::string_view();
}

bool RequestApi::is_route(std::string_view pattern) {
  return std::ranges::any_of(kRoutes, [&](const RouteSpec& spec) { return spec.pattern == pattern; });
}

bool RequestApi::limited(std::string_view method, std::string_view path) {
  auto [spec, segment] = match(method, path);
  return spec && spec->route != Route::kReceipt;
}

// The try covers the whole function, so an exception thrown in a handler becomes a 500 response.
std::optional<HttpResponse> RequestApi::handle(const HttpRequest& request) try {
  auto [spec, id] = match(request.method, request.path);
  if (!spec) return std::nullopt;
  switch (spec->route) {
    case Route::kCreate: return create(request);
    case Route::kAnswer: return answer(id, request);
    case Route::kFetch: return fetch(id, request.authorization);
    case Route::kCancel: return cancel(id, request.authorization);
    case Route::kReceipt: return receipt(id, request.authorization);
  }
  return error_response(404, "Not found");
} catch (...) {
  return error_response(500, "Internal error");
}

HttpResponse RequestApi::create(const HttpRequest& request) {
  if (!is_json(request.content_type)) return error_response(415, "Content-Type must be application/json");
  const std::string range = "\"ttlSeconds\" must be a whole number of seconds between " +
                            std::to_string(kMinTtlSeconds) + " and " + std::to_string(kMaxTtlSeconds);
  auto ttl = member_of(request.body, kMaxCreateBodyBytes, "ttlSeconds", "Send {\"ttlSeconds\": <n>}");
  if (!ttl) return error_response(400, ttl.error());
  // 3600.0 and -5 are not held as unsigned numbers and are refused before get() could convert
  // them. The range is compared as unsigned 64-bit, so the conversion to a signed count below
  // cannot turn negative.
  if (!ttl->is_number_unsigned() || ttl->get<std::uint64_t>() < kMinTtlSeconds ||
      ttl->get<std::uint64_t>() > kMaxTtlSeconds)
    return error_response(400, range);
  auto lifetime = std::chrono::seconds(ttl->get<std::int64_t>());
  // Only the token's hash goes to the store; the 201 below is the one place where the token itself
  // is handed out.
  auto token = new_note_id();
  if (!token) return error_response(500, token.error());
  auto hash = receipt_hash(*token);
  // As for notes: a collision of 128 random bits is not expected; the retry keeps a freak harmless.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto id = new_note_id();
    if (!id) return error_response(500, id.error());
    auto stored = store_.put_request(*id, lifetime, hash);
    if (!stored) return store_failure(metrics_, stored.error());
    // false means the id is taken: the next round draws a new id but keeps the token and its hash.
    if (*stored) {
      // The fraction of a second is dropped: 12:00:00.7 plus 60 seconds is shown as 12:01:00.
      auto expires = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now() + lifetime);
      return json_response(201, json{{"id", *id}, {"receipt", *token}, {"expiresAt", utc_text(expires)}});
    }
  }
  return error_response(500, "Could not choose a request id");
}

HttpResponse RequestApi::answer(std::string_view id, const HttpRequest& request) {
  if (!is_json(request.content_type)) return error_response(415, "Content-Type must be application/json");
  // A malformed id never reaches the store and gets the same 404 as a request that is gone.
  if (!is_note_id(id)) return error_response(404, kGone);
  const std::string usage = "Send {\"blob\": \"<the sealed answer>\"}, at most " + std::to_string(kMaxAnswerBytes) + " bytes";
  auto blob = member_of(request.body, kMaxAnswerBodyBytes, "blob", usage);
  if (!blob) return error_response(400, blob.error());
  // is_string() must come first, as get_ref() throws on another type. The size needs its own check
  // because the body may be twice as large as the answer: a plain string of 600 KiB passes
  // member_of() but is over the 512 KiB allowed here.
  if (!blob->is_string() || blob->get_ref<const std::string&>().empty() ||
      blob->get_ref<const std::string&>().size() > kMaxAnswerBytes)
    return error_response(400, usage);
  auto outcome = store_.answer_request(std::string(id), blob->get_ref<const std::string&>());
  if (!outcome) return store_failure(metrics_, outcome.error());
  switch (*outcome) {
    case AnswerOutcome::stored: {
      HttpResponse res;
      res.status = 204;
      return res;
    }
    case AnswerOutcome::already_answered: return error_response(409, kAnswered);
    case AnswerOutcome::gone: break;
  }
  return error_response(404, kGone);
}

HttpResponse RequestApi::fetch(std::string_view id, std::string_view authorization) {
  HttpResponse refusal;
  auto hash = receipt_asked("request", id, authorization, refusal);
  if (!hash) return refusal;
  // The outcome is unwrapped from the outside in: the store failed, no receipt was found, and only
  // then whether there is an answer. Looking further in before the outer tests would read an empty
  // value.
  auto outcome = store_.fetch_answer(std::string(id), *hash);
  if (!outcome) return store_failure(metrics_, outcome.error());
  if (!*outcome) return no_receipt("request");
  // Not answered, or no longer: the body says which.
  if (!(*outcome)->answer) return json_response(409, receipt_json((*outcome)->receipt));
  return json_response(200, json{{"blob", *(*outcome)->answer}});
}

HttpResponse RequestApi::cancel(std::string_view id, std::string_view authorization) {
  HttpResponse refusal;
  auto hash = receipt_asked("request", id, authorization, refusal);
  if (!hash) return refusal;
  auto outcome = store_.cancel_request(std::string(id), *hash);
  if (!outcome) return store_failure(metrics_, outcome.error());
  if (!*outcome) return no_receipt("request");
  // The 409 carries the receipt, so the requester learns which state kept the request from being
  // cancelled.
  if (!(*outcome)->burned) return json_response(409, receipt_json((*outcome)->receipt));
  HttpResponse res;
  res.status = 204;
  return res;
}

HttpResponse RequestApi::receipt(std::string_view id, std::string_view authorization) {
  HttpResponse refusal;
  auto hash = receipt_asked("request", id, authorization, refusal);
  if (!hash) return refusal;
  auto found = store_.request_receipt(std::string(id), *hash);
  if (!found) return store_failure(metrics_, found.error());
  if (!*found) return no_receipt("request");
  // A receipt that is found gives 200 whatever its state, where fetch() and cancel() may give 409.
  return json_response(200, receipt_json(**found));
}

}  // namespace hushlet::noteserver
