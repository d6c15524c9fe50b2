// Any bytes as the server's answers: the metadata answer, and the open answer down to the parsed
// envelope. Each is read or refused with one of the tool's own failures, never a crash. And any
// bytes as a note's text shown on a terminal: no control character but line feed and tab is left.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "envelope.h"
#include "note_client.h"
#include "terminal_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hushlet::open;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto shown = for_terminal(body).text;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    auto c = static_cast<unsigned char>(shown[i]);
    auto next = i + 1 < shown.size() ? static_cast<unsigned char>(shown[i + 1]) : 0;
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F || (c == 0xC2 && next >= 0x80 && next <= 0x9F)) std::abort();
  }
  auto has_password = has_password_answer(200, body);
  if (!has_password && has_password.error().exit != Exit::network && has_password.error().exit != Exit::malformed)
    std::abort();
  auto blob = envelope_answer(200, body);
  if (!blob) return 0;
  auto envelope = parse_envelope(*blob);
  if (!envelope && envelope.error().exit != Exit::malformed) std::abort();
  return 0;
}
