/*
 * Turns the raw bytes read into a note's text or the refusal that fits. The byte limit is judged
 * first, then encoding, blankness and length, on the text as it will be sent.
 */
#include "note_text.h"

#include "utf8.h"

namespace hushlet::send {
namespace {

std::unexpected<Failure> too_long() {
  return failure(Exit::too_long, "the secret is longer than " + std::to_string(kMaxTextUnits) +
                                     " characters (UTF-16 code units), the most a note holds");
}

}  // namespace

Outcome<std::string> note_text(std::string bytes, bool from_stdin, bool keep_line_ending, bool over_limit) {
  if (over_limit) return too_long();
  // Only one ending goes: "x\r\n" becomes "x", but "x\n\n" keeps one "\n".
  if (from_stdin && !keep_line_ending && bytes.ends_with('\n')) {
    bytes.pop_back();
    if (bytes.ends_with('\r')) bytes.pop_back();
  }
  if (!tools::is_utf8(bytes)) return failure(Exit::not_utf8, "the secret is not UTF-8 text");
  // As the page: nothing but white space is nothing to send.
  if (tools::is_blank(bytes)) return failure(Exit::empty, "nothing to send: the secret is empty");
  if (tools::utf16_length(bytes) > kMaxTextUnits) return too_long();
  return bytes;
}

}  // namespace hushlet::send
