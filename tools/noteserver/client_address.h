#pragma once
// Which client a request counts against for the rate limit. Normally the connecting address; behind
// a reverse proxy named as trusted, the address that proxy saw, from X-Forwarded-For.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"

namespace hushlet::noteserver {

// An address block: the first `prefix` bits of `bytes` (4 of them for IPv4, 16 for IPv6).
struct AddressRange {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  unsigned prefix = 0;
  bool operator==(const AddressRange&) const = default;
};
using TrustedProxies = std::vector<AddressRange>;

// Comma-separated addresses or CIDR blocks ("127.0.0.1, 10.89.0.0/24, fd00:89::/64"): a container
// network's proxy has no fixed address, only its network's block. A block with host bits set is
// refused, as it is most likely a typo for another block.
Result<TrustedProxies> parse_trusted_proxies(std::string_view list);

// Whether the peer lies in one of the blocks; an IPv4-mapped IPv6 peer counts as its IPv4 address.
bool is_trusted(const sockaddr* peer, const TrustedProxies& trusted);

// The peer's address as text; IPv4-mapped IPv6 addresses as plain IPv4.
std::string address_text(const sockaddr* peer);

// The key for the limit. When the peer is a trusted proxy, the last X-Forwarded-For hop: the one
// that proxy added for the client it saw (earlier hops are whatever the client chose to send).
// IPv6 clients count by their /64, the block one subscriber normally gets.
std::string client_key(const sockaddr* peer, std::string_view forwarded_for, const TrustedProxies& trusted);

}  // namespace hushlet::noteserver
