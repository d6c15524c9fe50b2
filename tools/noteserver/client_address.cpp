#include "client_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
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
    std::memset(&v6.s6_addr[8], 0, 8);
    return std::string(inet_ntop(AF_INET6, &v6, out, sizeof out)) + "/64";
  }
  return std::string(inet_ntop(AF_INET6, &v6, out, sizeof out));
}

}  // namespace

Result<std::vector<std::string>> parse_trusted_proxies(std::string_view list) {
  std::vector<std::string> proxies;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    auto address = canonical(item);
    if (!address) return fail("--trusted-proxy takes numeric IP addresses, not \"" + std::string(item) + "\"");
    proxies.push_back(*address);
  }
  return proxies;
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

std::string client_key(const sockaddr* peer, std::string_view forwarded_for, const std::vector<std::string>& trusted) {
  std::string from = address_text(peer);
  if (std::find(trusted.begin(), trusted.end(), from) != trusted.end()) {
    auto comma = forwarded_for.rfind(',');
    auto hop = trim(comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1));
    // A proxy that sent no usable address: its requests share the proxy's own bucket.
    if (auto client = canonical(hop, false)) return *client;
    return from;
  }
  return canonical(from, false).value_or(from);
}

}  // namespace hushlet::noteserver
