#pragma once
// The two requests hushlet-open makes: whether a note needs a password, and the burning read.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "failure.h"

namespace hushlet::open {

// GET {base}/api/notes/{id}/meta: does not consume the note.
Outcome<bool> fetch_has_password(const std::string& base, const std::string& id);

// POST {base}/api/notes/{id}/open: the envelope, which the server deletes as it answers.
Outcome<nlohmann::json> take_envelope(const std::string& base, const std::string& id);

// What the two answers say, read from their status and body under a size and depth bound.
Outcome<bool> has_password_answer(long status, std::string_view body);
Outcome<nlohmann::json> envelope_answer(long status, std::string_view body);

}  // namespace hushlet::open
