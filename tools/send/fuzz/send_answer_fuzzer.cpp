// Any bytes as the note server's answers to a create and to a receipt wait, under any status: read
// or refused with one of the tool's own failures, never a crash, and an id or receipt that is read
// is safe to put into a link.
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "note_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hushlet::send;
  if (size < 1) return 0;
  long status = 100 + data[0] * 2;  // 100 to 610
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto safe = [](std::string_view token) {
    for (unsigned char c : token)
      if (!std::isalnum(c) && c != '-' && c != '_') return false;
    return !token.empty();
  };
  auto created = created_answer(status, "Reason\r\n\x1b[2J", body);
  if (created && (!safe(created->id) || (created->receipt && !safe(*created->receipt)))) std::abort();
  if (!created && created.error().exit != Exit::refused && created.error().exit != Exit::odd_answer) std::abort();
  if (!created)
    for (unsigned char c : created.error().message)
      if (c < 0x20 || c >= 0x7F) std::abort();
  auto fate = fate_answer(status, "OK", body, "AAAAAAAAAAAAAAAAAAAAAA");
  if (!fate && fate.error().exit != Exit::refused && fate.error().exit != Exit::odd_answer) std::abort();
  return 0;
}
