#include "note_api.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "api_support.h"
#include "note_id.h"
#include "receipt.h"
#include "wait_request.h"

namespace hushlet::noteserver {
namespace {

using nlohmann::json;

constexpr char kGone[] = "This note does not exist: it was already opened, or it expired";

enum class Route { kCreate, kMeta, kOpen, kReceipt, kBurn, kWait, kAsset, kHealth, kReady };

struct RouteSpec {
  Route route;
  std::string_view method, prefix, suffix;  // the path is prefix + one segment + suffix; no segment when both empty
  std::string_view pattern;
};
constexpr std::array<RouteSpec, 9> kRoutes = {{
    {Route::kCreate, "POST", "/api/notes", "", "/api/notes"},
    {Route::kMeta, "GET", "/api/notes/", "/meta", "/api/notes/{id}/meta"},
    // The only way to read a note, and it burns it. A POST, so link previews and scanners that
    // follow links with GET never consume a note.
    {Route::kOpen, "POST", "/api/notes/", "/open", "/api/notes/{id}/open"},
    // The sender's, with the receipt token as a bearer token.
    {Route::kReceipt, "GET", "/api/notes/", "/receipt", "/api/notes/{id}/receipt"},
    {Route::kBurn, "DELETE", "/api/notes/", "", "/api/notes/{id}"},
    {Route::kWait, "POST", "/api/receipts/wait", "", "/api/receipts/wait"},
    {Route::kAsset, "GET", "/assets/", "", "/assets/{file}"},
    {Route::kHealth, "GET", "/healthz", "", "/healthz"},
    {Route::kReady, "GET", "/readyz", "", "/readyz"},
}};
constexpr std::string_view kUnmatched = "unmatched";

// HEAD is GET without the body (the library drops it): link checkers use it on share links.
bool is_get(std::string_view method) { return method == "GET" || method == "HEAD"; }

// The route and the path's one variable segment (an id or a file name). The pages (pages.h) are
// matched apart.
std::pair<const RouteSpec*, std::string_view> match(std::string_view method, std::string_view path) {
  if (method == "HEAD") method = "GET";
  for (const auto& spec : kRoutes) {
    if (method != spec.method || !path.starts_with(spec.prefix)) continue;
    bool has_segment = spec.prefix.ends_with('/');
    if (!has_segment) {
      if (path == spec.prefix) return {&spec, {}};
      continue;
    }
    auto rest = path.substr(spec.prefix.size());
    if (!rest.ends_with(spec.suffix)) continue;
    auto segment = rest.substr(0, rest.size() - spec.suffix.size());
    if (!segment.empty() && segment.find('/') == std::string_view::npos) return {&spec, segment};
  }
  return {nullptr, {}};
}

}  // namespace

HttpResponse error_response(int status, std::string_view text, std::string_view reason) {
  auto res = json_response(status, json{{"error", text}});
  res.reason = reason;
  return res;
}

std::string_view NoteApi::route(std::string_view method, std::string_view path) const {
  if (auto pattern = RequestApi::route(method, path); !pattern.empty()) return pattern;
  auto [spec, segment] = match(method, path);
  if (spec) return spec->pattern;
  const PageRoute* page = is_get(method) ? Pages::match(path) : nullptr;
  return page ? page->pattern : kUnmatched;
}

bool NoteApi::waits(std::string_view route) const {
  // Everything that reaches the store, or the rate limit that may live beside it.
  if (RequestApi::is_route(route)) return true;
  // The notes' store and limiter in this process answer at once: a hand-off to a worker would
  // cost more than the call.
  if (!store_.remote() && !(limiter_ && limiter_->remote())) return false;
  return std::ranges::any_of(kRoutes, [&](const RouteSpec& spec) {
    // Readiness is answered from its own checks (readiness.h), never behind store requests.
    return spec.pattern == route && spec.route != Route::kAsset && spec.route != Route::kHealth &&
           spec.route != Route::kReady;
  });
}

std::size_t NoteApi::max_body(std::string_view route) const {
  if (route == "/api/receipts/wait") return kMaxWaitBodyBytes;
  auto spec = std::ranges::find_if(kRoutes, [&](const RouteSpec& r) { return r.pattern == route; });
  // Of this table's routes only a create carries a body; the request routes keep the server's cap.
  if (spec == kRoutes.end() || spec->route == Route::kCreate) return kMaxBodyBytes;
  return 0;
}

bool NoteApi::counts_create_with_put(std::size_t length) const {
  // Larger bodies are still refused before they are read: a refused client then costs a round
  // trip, not the reading of a big body.
  constexpr std::size_t kLargest = 64 * 1024;
  return limiter_ && limiter_->counts_with(store_) && length <= kLargest;
}

bool NoteApi::admits_late(std::string_view route, std::size_t length) const {
  return route == "/api/notes" && counts_create_with_put(length);
}

std::optional<HttpResponse> NoteApi::admit(const HttpRequest& request) try {
  auto [spec, segment] = match(request.method, request.path);
  if (spec && spec->route == Route::kCreate && counts_create_with_put(request.length)) return std::nullopt;
  // An open is counted when it is answered, in the same step as the note's take (one call to a
  // Redis that keeps both); it needs no body, so it has none to refuse early.
  bool limited = (spec && (spec->route == Route::kCreate || spec->route == Route::kBurn || spec->route == Route::kWait)) ||
                 RequestApi::limited(request.method, request.path);
  bool read = spec && (spec->route == Route::kMeta || spec->route == Route::kReceipt);
  RateLimiter* counts = limited ? limiter_ : read ? read_limiter_ : nullptr;
  if (!counts) return std::nullopt;
  auto wait = counts->acquire(request.client);
  if (!wait) return unavailable(wait.error());
  if (!*wait) return std::nullopt;
  return rate_limited(**wait);
} catch (...) {
  return error_response(500, "Internal error");
}

HttpResponse NoteApi::handle(const HttpRequest& request) try {
  if (auto answered = requests_.handle(request)) return std::move(*answered);
  auto [spec, segment] = match(request.method, request.path);
  if (!spec) {
    const PageRoute* page = is_get(request.method) ? Pages::match(request.path) : nullptr;
    return page ? file(pages_.page(*page)) : error_response(404, "Not found");
  }
  switch (spec->route) {
    case Route::kCreate: return create(request);
    case Route::kMeta: return meta(segment);
    case Route::kOpen: return open(segment, request.client);
    case Route::kReceipt: return receipt(segment, request.authorization);
    case Route::kBurn: return burn(segment, request.authorization);
    case Route::kWait: return wait(request);
    case Route::kAsset: return file(pages_.find(request.path));
    case Route::kHealth: return json_response(200, json{{"status", "up"}});
    case Route::kReady: return ready();
  }
  return error_response(404, "Not found");
} catch (...) {
  return error_response(500, "Internal error");
}

HttpResponse NoteApi::rate_limited(long long retry_after) {
  metrics_.rate_limited();
  auto res = error_response(429, "Too many requests: try again in " + std::to_string(retry_after) + " seconds",
                            "rate_limited");
  res.retry_after_seconds = retry_after;
  return res;
}

HttpResponse NoteApi::unavailable(const std::string& why) { return store_failure(metrics_, why); }

HttpResponse NoteApi::create(const HttpRequest& request) {
  bool counted = !counts_create_with_put(request.length);  // by admit() when not here
  // A create refused before its put counts all the same, as it would have been counted on admission.
  auto refuse = [&](int status, const std::string& text) {
    if (!counted) {
      auto wait = limiter_->acquire(request.client);
      if (!wait) return unavailable(wait.error());
      if (*wait) return rate_limited(**wait);
    }
    return error_response(status, text);
  };
  if (!is_json(request.content_type)) return refuse(415, "Content-Type must be application/json");
  if (request.body.size() > kMaxBodyBytes)
    return refuse(413, "Request body is larger than " + std::to_string(kMaxBodyBytes) + " bytes");
  auto parsed = parse_new_note(request.body);
  if (!parsed) return refuse(400, parsed.error());
  // A collision of 128 random bits is not expected; the retry only keeps a freak from overwriting.
  // The receipt token goes to the sender only; the store keeps its hash.
  auto token = new_note_id();
  if (!token) return error_response(500, token.error());
  auto hash = receipt_hash(*token);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto id = new_note_id();
    if (!id) return error_response(500, id.error());
    bool stored;
    if (!counted) {
      auto put = limiter_->put_note(store_, request.client, *id, parsed->note, parsed->ttl, hash);
      if (!put) return unavailable(put.error());
      if (put->retry_after) return rate_limited(*put->retry_after);
      counted = true;
      stored = put->stored;
    } else {
      auto put = store_.put(*id, parsed->note, parsed->ttl, hash);
      if (!put) return unavailable(put.error());
      stored = *put;
    }
    if (stored) {
      metrics_.note_created();
      // Both are base64url: nothing to escape.
      return json_response(201, "{\"id\":\"" + *id + "\",\"receipt\":\"" + *token + "\"}");
    }
  }
  return error_response(500, "Could not choose a note id");
}

HttpResponse NoteApi::meta(std::string_view id) {
  if (!is_note_id(id)) return error_response(404, kGone);
  auto info = store_.peek(std::string(id));
  if (!info) return unavailable(info.error());
  if (!*info) return error_response(404, kGone);
  json body{{"hasPassword", (*info)->has_password}};
  // Relative, so the reader's clock need not agree with the server's.
  if ((*info)->expires_in) body["expiresIn"] = (*info)->expires_in->count();
  return json_response(200, body);
}

HttpResponse NoteApi::open(std::string_view id, std::string_view client) {
  if (!is_note_id(id)) {
    // Counted all the same: guessing ids costs tokens whatever they look like.
    if (limiter_) {
      auto wait = limiter_->acquire(client);
      if (!wait) return unavailable(wait.error());
      if (*wait) return rate_limited(**wait);
    }
    return error_response(404, kGone);
  }
  std::optional<std::string> envelope;
  if (limiter_) {
    auto taken = limiter_->take_note(store_, client, std::string(id));
    if (!taken) return unavailable(taken.error());
    if (taken->retry_after) return rate_limited(*taken->retry_after);
    envelope = std::move(taken->envelope);
  } else {
    auto taken = store_.take(std::string(id));
    if (!taken) return unavailable(taken.error());
    envelope = std::move(*taken);
  }
  if (!envelope) return error_response(404, kGone);
  metrics_.note_opened();
  // The stored envelope is already JSON, checked when it was stored; wrap it without parsing it again.
  std::string body;
  body.reserve(envelope->size() + 10);
  body.append("{\"blob\":").append(*envelope).push_back('}');
  return json_response(200, std::move(body));
}

HttpResponse NoteApi::receipt(std::string_view id, std::string_view authorization) {
  HttpResponse refusal;
  auto hash = receipt_asked("note", id, authorization, refusal);
  if (!hash) return refusal;
  auto found = store_.receipt(std::string(id), *hash);
  if (!found) return unavailable(found.error());
  if (!*found) return no_receipt("note");
  metrics_.receipt_read();
  return json_response(200, receipt_json(**found));
}

HttpResponse NoteApi::burn(std::string_view id, std::string_view authorization) {
  HttpResponse refusal;
  auto hash = receipt_asked("note", id, authorization, refusal);
  if (!hash) return refusal;
  auto outcome = store_.burn(std::string(id), *hash);
  if (!outcome) return unavailable(outcome.error());
  if (!*outcome) return no_receipt("note");
  // Too late: the body says what happened instead.
  if (!(*outcome)->burned) return json_response(409, receipt_json((*outcome)->receipt));
  metrics_.note_burned();
  HttpResponse res;
  res.status = 204;
  return res;
}

HttpResponse NoteApi::wait(const HttpRequest& request) {
  if (!is_json(request.content_type)) return error_response(415, "Content-Type must be application/json");
  auto parsed = parse_wait_request(request.body);
  if (!parsed) return error_response(400, parsed.error());
  std::vector<WaitFor> notes;
  notes.reserve(parsed->size());
  for (auto& note : *parsed) {
    // A malformed id or token is an unknown note, as on the receipt route.
    auto hash = is_note_id(note.id) ? hash_of(note.receipt) : ReceiptHash();
    notes.push_back({std::move(note.id), std::move(hash), note.request});
  }
  return waits_.wait(request.client, std::move(notes));
}

HttpResponse NoteApi::ready() {
  if (!readiness_.ready()) return error_response(503, kStoreUnavailable, "store_unavailable");
  return json_response(200, json{{"status", "ready"}});
}

HttpResponse NoteApi::file(const Pages::File* file) const {
  if (!file) return error_response(404, "Not found");
  HttpResponse res;
  res.content_type = file->mime;
  res.lasting_body = &file->body;
  return res;
}

}  // namespace hushlet::noteserver
