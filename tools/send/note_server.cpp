/*
 * Builds the requests to the note server and turns its raw answers into a Created, a FateAnswer or
 * a Failure. create_note and wait_for_fate send through exchange, which sets the size cap and
 * sorts transport trouble, then hand status, reason and body to created_answer or fate_answer.
 * Those two judge the status before they parse the body, and check its members before using them.
 * burn_note looks at the status alone. No state is kept between calls.
 */
#include "note_server.h"

#include <algorithm>

#include "bounded_json.h"
#include "http_exchange.h"

namespace hushlet::send {
namespace {

using nlohmann::json;

// Both answers are small objects two or three levels deep; a lot more is not a note server's.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
constexpr int kMaxAnswerDepth = 8;
// Ids and receipts are 22 characters of base64url; these go into links and requests unchanged.
constexpr std::size_t kMaxTokenLength = 128;
// The server holds a receipt wait for a minute at most.
constexpr long kLongestHoldMs = 60'000;

// The alphabet has no "/", ".", "?" or "#", so an accepted id stays one path segment: "../../x#y"
// fails on its first character. An empty string is refused too.
bool is_token(const json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  return !s.empty() && s.size() <= kMaxTokenLength && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// A server's words as they may be shown in one line: printable ASCII, and not too many of them.
std::string shown(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 200)) out += c >= 0x20 && c < 0x7F ? c : '?';
  return out;
}

// "413 Payload Too Large: Body over 1 MiB": the status, its reason phrase and the refusal's own words.
std::string refusal(long status, std::string_view reason, std::string_view body) {
  std::string out = std::to_string(status);
  if (!reason.empty()) out += " " + shown(reason);
  // A body that does not parse, or has no "error" string, adds nothing: the status and reason
  // still make a usable message.
  auto doc = tools::parse_bounded_json(body, kMaxAnswerDepth, kMaxAnswerBytes);
  if (doc && doc->is_object()) {
    auto error = doc->find("error");
    if (error != doc->end() && error->is_string() && !error->get_ref<const std::string&>().empty())
      out += ": " + shown(error->get_ref<const std::string&>());
  }
  return out;
}

std::unexpected<Failure> odd(const std::string& why) {
  return failure(Exit::odd_answer, "the note server's answer is not a note server's: " + why);
}

Outcome<json> json_object(std::string_view body) {
  auto doc = tools::parse_bounded_json(body, kMaxAnswerDepth, kMaxAnswerBytes);
  if (!doc) {
    // Each JsonRefusal named here returns. A new one needs its own case, because falling out of
    // the switch would dereference a doc that holds an error.
    switch (doc.error()) {
      case tools::JsonRefusal::too_large: return odd("it is larger than " + std::to_string(kMaxAnswerBytes) + " bytes");
      case tools::JsonRefusal::too_deep:
        return odd("it is nested more than " + std::to_string(kMaxAnswerDepth) + " levels deep");
      case tools::JsonRefusal::number_out_of_range: return odd("it holds a number too large to read");
      case tools::JsonRefusal::not_json: return odd("it is not JSON");
    }
  }
  if (!doc->is_object()) return odd("it is not a JSON object");
  return std::move(*doc);
}

// Takes the request by value so that it can set the size cap on it. An oversized answer counts as
// odd and other trouble as a network failure, a split that wait_for_the_note depends on: it
// retries network failures only.
Outcome<tools::HttpAnswer> exchange(tools::HttpRequest request) {
  request.max_answer_bytes = kMaxAnswerBytes;
  auto answer = tools::http_exchange(request);
  if (answer) return std::move(*answer);
  if (answer.error().trouble == tools::HttpTrouble::too_large) return odd(answer.error().description);
  return failure(Exit::network, "cannot reach the note server: " + answer.error().description);
}

// A 3xx is never followed; whoever moved the server can say where to, and --server takes it.
std::optional<Failure> not_success(long status, std::string_view reason, std::string_view body, const char* what) {
  // nullopt means a 2xx status and that the caller may go on to the body. Anything else is a
  // refusal, with a hint added for 3xx.
  if (status >= 200 && status <= 299) return std::nullopt;
  std::string text = std::string("the note server refused ") + what + " (" + refusal(status, reason, body) + ")";
  if (status >= 300 && status <= 399) text += "; redirects are not followed: give --server the address it names";
  return Failure{Exit::refused, std::move(text)};
}

}  // namespace

Outcome<Created> created_answer(long status, std::string_view reason, std::string_view body) {
  if (auto refused = not_success(status, reason, body, "the note")) return std::unexpected(*refused);
  auto doc = json_object(body);
  if (!doc) return std::unexpected(doc.error());
  auto id = doc->find("id");
  if (id == doc->end() || !is_token(*id)) return odd("no usable \"id\"");
  Created created{id->get<std::string>(), std::nullopt};
  // A missing receipt is accepted and leaves the optional empty, but one that is present and
  // malformed, even null, refuses the whole answer.
  if (auto receipt = doc->find("receipt"); receipt != doc->end()) {
    if (!is_token(*receipt)) return odd("an unusable \"receipt\"");
    created.receipt = receipt->get<std::string>();
  }
  return created;
}

// Looks up the note by id and maps its state to a Fate. The 429 and 503 check has to come before
// not_success, which would make them refusals and end the wait.
Outcome<FateAnswer> fate_answer(long status, std::string_view reason, std::string_view body, std::string_view id) {
  // Too many waits held, or too many requests from here: the server asks to come back later.
  if (status == 429 || status == 503) return FateAnswer{Fate::try_later, ""};
  if (auto refused = not_success(status, reason, body, "the receipt wait")) return std::unexpected(*refused);
  auto doc = json_object(body);
  if (!doc) return std::unexpected(doc.error());
  auto notes = doc->find("notes");
  if (notes == doc->end() || !notes->is_array()) return odd("no \"notes\"");
  for (const auto& entry : *notes) {
    // A missing id reads as null and a numeric one stays a number, so neither equals the string
    // looked for. The first matching entry decides.
    if (!entry.is_object() || entry.value("id", json()) != json(id)) continue;
    auto state = entry.value("state", json());
    FateAnswer answer;
    if (state == "waiting") {
      answer.fate = Fate::waiting;
    } else if (state == "opened") {
      answer.fate = Fate::opened;
      auto at = entry.value("openedAt", json());
      // 20 characters is the length of "YYYY-MM-DDTHH:MM:SSZ"; shown then replaces anything
      // unprintable before it reaches the terminal.
      if (at.is_string()) answer.opened_at = shown(at.get<std::string>().substr(0, 20));
    } else if (state == "expired") {
      answer.fate = Fate::expired;
    } else if (state == "burned") {
      answer.fate = Fate::burned;
    } else if (state == "unknown") {
      return failure(Exit::odd_answer, "the note server no longer knows this note's receipt");
    } else {
      return odd("an unknown state");
    }
    return answer;
  }
  return odd("nothing about this note");
}

Outcome<Created> create_note(const std::string& base, const std::string& body, long timeout_ms) {
  tools::HttpRequest request;
  request.url = base + "/api/notes";
  request.method = "POST";
  request.json_body = body;
  request.timeout_ms = timeout_ms;
  auto answer = exchange(std::move(request));
  if (!answer) return std::unexpected(answer.error());
  return created_answer(answer->status, answer->reason, answer->body);
}

Outcome<FateAnswer> wait_for_fate(const std::string& base, const std::string& id, const std::string& receipt,
                                  long timeout_ms) {
  tools::HttpRequest request;
  request.url = base + "/api/receipts/wait";
  request.method = "POST";
  // The token travels in the body: the wait names its notes there.
  request.json_body = json{{"notes", json::array({json{{"id", id}, {"receipt", receipt}}})}}.dump();
  // The hold is added to the caller's timeout, so --timeout 2 gives 62000 ms. With the timeout
  // alone, a server holding the request as it should would look unreachable.
  request.timeout_ms = kLongestHoldMs + timeout_ms;
  auto answer = exchange(std::move(request));
  if (!answer) return std::unexpected(answer.error());
  return fate_answer(answer->status, answer->reason, answer->body, id);
}

// A transport failure and a status outside 2xx both give false. The id goes into the path as it
// stands, which is_token made possible when the note was created.
bool burn_note(const std::string& base, const std::string& id, const std::string& receipt, long timeout_ms) {
  tools::HttpRequest request;
  request.url = base + "/api/notes/" + id;
  request.method = "DELETE";
  request.bearer = receipt;
  request.timeout_ms = timeout_ms;
  auto answer = exchange(std::move(request));
  return answer && answer->status >= 200 && answer->status <= 299;
}

}  // namespace hushlet::send
