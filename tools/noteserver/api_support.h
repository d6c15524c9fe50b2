#pragma once
// What the note routes and the request routes share: JSON answers, the receipt token of a bearer
// header, the content type check and the answer to a failed store.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http_exchange.h"
#include "metrics.h"
#include "note_store.h"

namespace hushlet::noteserver {

inline constexpr char kJson[] = "application/json";

HttpResponse json_response(int status, std::string body);
HttpResponse json_response(int status, const nlohmann::json& body);

// Whether a Content-Type names JSON (parameters and case aside).
bool is_json(std::string_view type);

// The token's hash, or the refusal when there is no "Authorization: Bearer <token>" (401) or the
// id or token is of a form this server never hands out (404). An unknown id, a wrong token and a
// forgotten receipt answer alike, so neither says which it is. `what` names the thing ("note").
Result<ReceiptHash> receipt_asked(std::string_view what, std::string_view id, std::string_view authorization,
                                  HttpResponse& refusal);
// The 404 for a receipt a token does not open.
HttpResponse no_receipt(std::string_view what);

// The hash a store compares, or empty for a token of a form this server never hands out (such a
// token matches nothing).
ReceiptHash hash_of(std::string_view token);

// 503 for a failed store call, with the reason a full store gives; counted.
HttpResponse store_failure(Metrics& metrics, const std::string& why);

}  // namespace hushlet::noteserver
