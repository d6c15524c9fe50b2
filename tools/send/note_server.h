#pragma once
// hushlet-send's exchanges with the note server: storing a note, waiting on its receipt, burning it.
// Every answer is read as hostile: under a size and depth bound, with ids and tokens checked before
// they go into a link or a request.
#include <optional>
#include <string>
#include <string_view>

#include "failure.h"

namespace hushlet::send {

struct Created {
  std::string id;
  std::optional<std::string> receipt;  // a server without receipts gives none
};

enum class Fate { waiting, opened, expired, burned, try_later };

struct FateAnswer {
  Fate fate = Fate::waiting;
  std::string opened_at;  // "YYYY-MM-DDTHH:MM:SSZ" when the server said
};

// POST {base}/api/notes with `body` ({"blob","ttlSeconds"}); `timeout_ms` bounds the exchange.
Outcome<Created> create_note(const std::string& base, const std::string& body, long timeout_ms);

// One POST {base}/api/receipts/wait for the note; the server holds it for up to a minute.
Outcome<FateAnswer> wait_for_fate(const std::string& base, const std::string& id, const std::string& receipt,
                                  long timeout_ms);

// DELETE {base}/api/notes/{id} with the receipt: true once the note is gone unread.
bool burn_note(const std::string& base, const std::string& id, const std::string& receipt, long timeout_ms);

// What the answers say, from their status, reason phrase and body.
Outcome<Created> created_answer(long status, std::string_view reason, std::string_view body);
Outcome<FateAnswer> fate_answer(long status, std::string_view reason, std::string_view body, std::string_view id);

}  // namespace hushlet::send
