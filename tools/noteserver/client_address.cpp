/*
 * Turns socket addresses and forwarded header text into the key a client is counted under. Proxy
 * blocks are parsed into bytes and a prefix length, and a peer is brought to the same form to be
 * compared with them. The key comes from the peer's own address unless it lies in one of those
 * blocks; then the last forwarded hop is used, if it parses. IPv4-mapped peers are reduced to
 * IPv4, so a client keeps one key whichever socket family it arrives on.
 */
#include "client_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

namespace hushlet::noteserver {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The canonical text of a numeric address, IPv4-mapped IPv6 as IPv4; nullopt when it isn't one.
std::optional<std::string> canonical(std::string_view text, bool whole_v6_address = true) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string copy(text);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4;
  if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) return std::string(inet_ntop(AF_INET, &v4, out, sizeof out));
  in6_addr v6;
  if (inet_pton(AF_INET6, copy.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    return std::string(inet_ntop(AF_INET, &v4, out, sizeof out));
  }
  if (!whole_v6_address) {
    // Clearing the low 64 bits turns 2001:db8:1:2::5 into "2001:db8:1:2::/64".
    std::memset(&v6.s6_addr[8], 0, 8);
    return std::string(inet_ntop(AF_INET6, &v6, out, sizeof out)) + "/64";
  }
  return std::string(inet_ntop(AF_INET6, &v6, out, sizeof out));
}

bool same_prefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, unsigned bits) {
  // For 20 bits, two bytes are compared whole and the third under the mask 0xF0. Zero bits match
  // anything, so the caller has to compare the address families itself.
  for (unsigned i = 0; bits > 0; ++i, bits = bits > 8 ? bits - 8 : 0) {
    auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// "A", "A/N": a numeric address and an optional prefix length within its family's width.
std::optional<AddressRange> parse_range(std::string_view text) {
  auto slash = text.find('/');
  std::string address(text.substr(0, slash));
  AddressRange r;
  if (inet_pton(AF_INET, address.c_str(), r.bytes.data()) == 1) {
    r.prefix = 32;
  } else if (inet_pton(AF_INET6, address.c_str(), r.bytes.data()) == 1) {
    r.v6 = true;
    r.prefix = 128;
  } else {
    return std::nullopt;
  }
  if (slash != std::string_view::npos) {
    auto digits = text.substr(slash + 1);
    unsigned prefix = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    // from_chars stops at the first non-digit, so `end` must be the end of the text: "24x" is
    // refused, and so is 33 for IPv4.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || prefix > r.prefix) {
      return std::nullopt;
    }
    r.prefix = prefix;
  }
  AddressRange host_bits_cleared = r;
  for (unsigned bit = r.prefix; bit < 128; ++bit) host_bits_cleared.bytes[bit / 8] &= ~(0x80 >> (bit % 8));
  if (host_bits_cleared.bytes != r.bytes) return std::nullopt;
  return r;
}

// The peer as a one-address range; IPv4-mapped IPv6 as IPv4.
std::optional<AddressRange> peer_range(const sockaddr* peer) {
  AddressRange r;
  if (peer && peer->sa_family == AF_INET) {
    std::memcpy(r.bytes.data(), &reinterpret_cast<const sockaddr_in*>(peer)->sin_addr, 4);
    r.prefix = 32;
    return r;
  }
  if (peer && peer->sa_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(r.bytes.data(), &v6.s6_addr[12], 4);
      r.prefix = 32;
    } else {
      std::memcpy(r.bytes.data(), &v6, 16);
      r.v6 = true;
      r.prefix = 128;
    }
    return r;
  }
  return std::nullopt;
}

}  // namespace

Result<TrustedProxies> parse_trusted_proxies(std::string_view list) {
  TrustedProxies proxies;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = trim(list.substr(0, comma));
    // A trailing comma leaves an empty list and ends the loop, but an empty item between two
    // commas goes to parse_range and is refused.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    auto range = parse_range(item);
    if (!range) {
      return fail("--trusted-proxy takes numeric IP addresses or CIDR blocks, not \"" + std::string(item) + "\"");
    }
    proxies.push_back(*range);
  }
  return proxies;
}

bool is_trusted(const sockaddr* peer, const TrustedProxies& trusted) {
  auto address = peer_range(peer);
  if (!address) return false;
  return std::any_of(trusted.begin(), trusted.end(), [&](const AddressRange& r) {
    return r.v6 == address->v6 && same_prefix(r.bytes, address->bytes, r.prefix);
  });
}

std::string address_text(const sockaddr* peer) {
  char out[INET6_ADDRSTRLEN] = {};
  if (peer && peer->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(peer)->sin_addr, out, sizeof out);
    return out;
  }
  if (peer && peer->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr, out, sizeof out);
    return canonical(out).value_or(out);
  }
  return "unknown";
}

std::string client_key(const sockaddr* peer, std::string_view forwarded_for, const TrustedProxies& trusted) {
  std::string from = address_text(peer);
  if (is_trusted(peer, trusted)) {
    auto comma = forwarded_for.rfind(',');
    auto hop = trim(comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1));
    // A proxy that sent no usable address: its requests share the proxy's own bucket.
    if (auto client = canonical(hop, false)) return *client;
    return from;
  }
  // An IPv6 peer becomes its /64 here. The text "unknown" does not parse and is kept, so such
  // peers share one key.
  return canonical(from, false).value_or(from);
}

}  // namespace hushlet::noteserver
