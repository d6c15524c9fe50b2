#pragma once
// Which client a request counts against for the rate limit. Normally the connecting address; behind
// a reverse proxy named as trusted, the address that proxy saw, from X-Forwarded-For.
#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"

namespace hushlet::noteserver {

// Addresses, comma-separated ("127.0.0.1,::1"); each must be a numeric IPv4 or IPv6 address.
Result<std::vector<std::string>> parse_trusted_proxies(std::string_view list);

// The peer's address as text; IPv4-mapped IPv6 addresses as plain IPv4.
std::string address_text(const sockaddr* peer);

// The key for the limit. When the peer is a trusted proxy, the last X-Forwarded-For hop: the one
// that proxy added for the client it saw (earlier hops are whatever the client chose to send).
// IPv6 clients count by their /64, the block one subscriber normally gets.
std::string client_key(const sockaddr* peer, std::string_view forwarded_for, const std::vector<std::string>& trusted);

}  // namespace hushlet::noteserver
