/*
 * Splits a link at its first '#', then checks the address part in turn: scheme, no query, the last
 * "/n/", the id. The key after the '#' is decoded last. The first check that fails ends parsing
 * with Exit::malformed.
 */
#include "share_link.h"

#include <algorithm>
#include <cctype>

#include "base64url.h"

namespace hushlet::open {
namespace {

std::unexpected<Failure> bad_link(const std::string& why) { return failure(Exit::malformed, "not a Hushlet link: " + why); }

// Only `text` is lowered, so `scheme` must be given in lower case. The size test also keeps
// std::equal from reading past the end of `text`.
bool starts_with_scheme(std::string_view text, std::string_view scheme) {
  return text.size() > scheme.size() &&
         std::equal(scheme.begin(), scheme.end(), text.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

}  // namespace

Outcome<ShareLink> parse_share_link(std::string_view link) {
  ShareLink out;
  auto hash = link.find('#');
  std::string_view fragment = hash == std::string_view::npos ? std::string_view{} : link.substr(hash + 1);
  std::string_view address = link.substr(0, hash);

  std::size_t scheme_end = 0;
  if (starts_with_scheme(address, "https://")) {
    scheme_end = 8;
  } else if (starts_with_scheme(address, "http://")) {
    scheme_end = 7;
  } else {
    return bad_link("it must start with http:// or https://");
  }
  if (address.find('?') != std::string_view::npos) return bad_link("it has a query part");
  auto marker = address.rfind("/n/");
  if (marker == std::string_view::npos || marker < scheme_end + 1) return bad_link("no \"/n/\" followed by a note id");
  out.base = std::string(address.substr(0, marker));
  out.id = std::string(address.substr(marker + 3));
  bool id_ok = !out.id.empty() && std::all_of(out.id.begin(), out.id.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_';
  });
  if (!id_ok) return bad_link("the note id is damaged");

  if (!fragment.empty()) {
    auto key = tools::base64url_decode(fragment);
    if (!key || key->size() != 16) return bad_link("the key after \"#\" is damaged");
    out.key.emplace();
    std::copy(key->begin(), key->end(), out.key->begin());
  }
  return out;
}

}  // namespace hushlet::open
