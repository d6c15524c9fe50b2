#pragma once
// A share link, "{base}/n/{id}#{key}" or "{base}/n/{id}" for a password note.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "failure.h"

namespace hushlet::open {

struct ShareLink {
  std::string base;  // scheme and host, plus any path in front of "/n/"
  std::string id;
  std::optional<std::array<unsigned char, 16>> key;  // absent for password notes
};

Outcome<ShareLink> parse_share_link(std::string_view link);

}  // namespace hushlet::open
