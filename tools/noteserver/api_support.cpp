/*
 * Builds JSON answers and turns a bearer header into the hash that a receipt is looked up by. The
 * header is reduced to its token, and only a token of the right form is hashed. A missing token is
 * answered with 401, an ill-formed id or token with the shared 404, and a failed store call with
 * 503.
 */
#include "api_support.h"

#include <algorithm>
#include <cctype>

#include "note_id.h"
#include "receipt.h"

namespace hushlet::noteserver {
namespace {

// The receipt token of "Authorization: Bearer <token>"; nullopt without one. The scheme's case is
// free (RFC 9110), the token's is not.
std::optional<std::string_view> bearer_token(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer ";
  // A header no longer than the scheme has no token; past this check the loop can index all of
  // kScheme.
  if (authorization.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) return std::nullopt;
  auto token = authorization.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace

HttpResponse json_response(int status, std::string body) {
  HttpResponse res;
  res.status = status;
  res.content_type = kJson;
  res.body = std::move(body);
  return res;
}

HttpResponse json_response(int status, const nlohmann::json& body) { return json_response(status, body.dump()); }

bool is_json(std::string_view type) {
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return std::equal(type.begin(), type.end(), std::string_view(kJson).begin(), std::string_view(kJson).end(),
                    [](unsigned char a, unsigned char b) { return std::tolower(a) == b; });
}

// An ill-formed token never reaches receipt_hash; the empty hash marks it for receipt_asked.
ReceiptHash hash_of(std::string_view token) { return is_note_id(token) ? receipt_hash(token) : ReceiptHash(); }

HttpResponse no_receipt(std::string_view what) {
  return error_response(404, "This " + std::string(what) + " has no receipt for that token");
}

Result<ReceiptHash> receipt_asked(std::string_view what, std::string_view id, std::string_view authorization,
                                  HttpResponse& refusal) {
  auto token = bearer_token(authorization);
  // Filled in even when the call succeeds, so the 404 is ready for a caller whose lookup then
  // finds nothing.
  refusal = token ? no_receipt(what)
                  : error_response(401, "Send the " + std::string(what) + "'s receipt as \"Authorization: Bearer <receipt>\"");
  if (!token) return fail("no token");
  auto hash = hash_of(*token);
  if (!is_note_id(id) || hash.empty()) return fail("no such receipt");
  return hash;
}

HttpResponse store_failure(Metrics& metrics, const std::string& why) {
  metrics.store_error();
  // The error text itself tells a full store from other failures; both are counted and answer 503,
  // with different labels.
  if (why == kStoreFull) return error_response(503, "Note storage is full: try again later", "store_full");
  return error_response(503, kStoreUnavailable, "store_unavailable");
}

}  // namespace hushlet::noteserver
