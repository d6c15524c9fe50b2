#include "note_client.h"

#include "bounded_json.h"
#include "http_exchange.h"

namespace hushlet::open {
namespace {

using nlohmann::json;

// An envelope of the largest note is about 400 KB; anything far past that is not a note.
constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;
// The deepest answer holds the envelope's "kdf" at the third level.
constexpr int kMaxAnswerDepth = 32;

Outcome<tools::HttpAnswer> request(const std::string& url, bool post) {
  tools::HttpRequest request;
  request.url = url;
  request.method = post ? "POST" : "GET";
  request.max_answer_bytes = kMaxAnswerBytes;
  auto answer = tools::http_exchange(request);
  if (!answer && answer.error().trouble == tools::HttpTrouble::too_large)
    return failure(Exit::network, "the note server's answer is too large: " + answer.error().description);
  if (!answer) return failure(Exit::network, "network error: " + answer.error().description);
  return std::move(*answer);
}

// The answer's JSON object, or the failure its status stands for. `bad_number` is the failure for a
// number too large to read: whose fault it is depends on the answer.
Outcome<json> json_answer(long status, std::string_view body, const Failure& bad_number) {
  if (status == 404) return failure(Exit::gone, "this note is gone: it was already opened, or it expired");
  if (status != 200) return failure(Exit::network, "the note server answered with status " + std::to_string(status));
  auto doc = tools::parse_bounded_json(body, kMaxAnswerDepth, kMaxAnswerBytes);
  if (!doc && doc.error() == tools::JsonRefusal::too_deep)
    return failure(Exit::malformed, "the note server's answer is nested more than " + std::to_string(kMaxAnswerDepth) +
                                        " levels deep");
  if (!doc && doc.error() == tools::JsonRefusal::number_out_of_range) return std::unexpected(bad_number);
  if (!doc || !doc->is_object()) return failure(Exit::network, "the note server's answer is not a JSON object");
  return std::move(*doc);
}

std::string notes_url(const std::string& base, const std::string& id, const char* action) {
  return base + "/api/notes/" + id + "/" + action;
}

}  // namespace

Outcome<bool> has_password_answer(long status, std::string_view body) {
  auto doc = json_answer(status, body,
                         {Exit::network, "the note server's answer holds a number too large to read"});
  if (!doc) return std::unexpected(doc.error());
  auto it = doc->find("hasPassword");
  if (it == doc->end() || !it->is_boolean())
    return failure(Exit::network, "the note server's answer has no \"hasPassword\"");
  return it->get<bool>();
}

Outcome<json> envelope_answer(long status, std::string_view body) {
  // The envelope is the note's own (its iteration count, say), sealed by whoever wrote the note.
  auto doc = json_answer(status, body, {Exit::malformed, "the note is damaged: it holds a number too large to read"});
  if (!doc) return std::unexpected(doc.error());
  auto it = doc->find("blob");
  if (it == doc->end()) return failure(Exit::malformed, "the note is damaged: the server's answer holds no envelope");
  return std::move(*it);
}

Outcome<bool> fetch_has_password(const std::string& base, const std::string& id) {
  auto answer = request(notes_url(base, id, "meta"), false);
  if (!answer) return std::unexpected(answer.error());
  return has_password_answer(answer->status, answer->body);
}

Outcome<json> take_envelope(const std::string& base, const std::string& id) {
  auto answer = request(notes_url(base, id, "open"), true);
  if (!answer) return std::unexpected(answer.error());
  return envelope_answer(answer->status, answer->body);
}

}  // namespace hushlet::open
