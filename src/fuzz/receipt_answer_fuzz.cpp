// A note server's answer to a receipt wait, a refused burn, a request's creation or an answer
// fetch: any server a note or request went to chooses it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/receipt_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto answers = hushlet::parse_wait_answer(body)) {
    for (const auto& a : *answers)
      if (!hushlet::is_url_token(a.id) || a.state == hushlet::NoteState::kUntracked) __builtin_trap();
  }
  (void)hushlet::parse_receipt_state(body);
  if (auto made = hushlet::parse_created_request(body))
    if (!hushlet::is_url_token(made->id) || !hushlet::is_url_token(made->receipt)) __builtin_trap();
  (void)hushlet::parse_fetched_answer(body);
  (void)hushlet::parse_utc(body);
  return 0;
}
