/*
 * Turns the body of a wait request into a list of notes, or into one sentence saying why it was
 * refused. The bounded parser runs first, then the shape is checked from the outside in, and one
 * bad item refuses the whole body.
 */
#include "wait_request.h"

#include "bounded_json.h"

namespace hushlet::noteserver {

Result<std::vector<WaitedNote>> parse_wait_request(std::string_view body) {
  // The document needs three levels: the body, its list, a note.
  auto doc = tools::parse_bounded_json(body, 3, kMaxWaitBodyBytes);
  if (!doc) {
    switch (doc.error()) {
      case tools::JsonRefusal::too_large:
        return fail("Request body is larger than " + std::to_string(kMaxWaitBodyBytes) + " bytes");
      case tools::JsonRefusal::too_deep: return fail("Request body is nested deeper than a list of notes");
      case tools::JsonRefusal::number_out_of_range: return fail("Request body holds a number too large to read");
      case tools::JsonRefusal::not_json: break;
    }
    return fail("Request body is not valid JSON");
  }
  const std::string usage = "Send {\"notes\": [{\"id\": …, \"receipt\": …}], with 1 to " +
                            std::to_string(kMaxWaitedNotes) + " notes (or requests: \"kind\": \"request\")";
  if (!doc->is_object()) return fail(usage);
  auto list = doc->find("notes");
  // An empty list is refused as well as one of 51. The size check also bounds the reserve() below.
  if (list == doc->end() || !list->is_array() || list->empty() || list->size() > kMaxWaitedNotes) return fail(usage);
  std::vector<WaitedNote> notes;
  notes.reserve(list->size());
  for (const auto& note : *list) {
    if (!note.is_object()) return fail(usage);
    auto id = note.find("id");
    auto receipt = note.find("receipt");
    if (id == note.end() || receipt == note.end() || !id->is_string() || !receipt->is_string()) return fail(usage);
    bool request = false;
    if (auto kind = note.find("kind"); kind != note.end()) {
      // A missing "kind" means a note. A value of another type, such as 1, equals neither string
      // and is refused without a type error.
      if (*kind != "request" && *kind != "note") return fail(usage);
      request = *kind == "request";
    }
    notes.push_back({id->get<std::string>(), receipt->get<std::string>(), request});
  }
  return notes;
}

}  // namespace hushlet::noteserver
