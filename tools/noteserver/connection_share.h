#pragma once
// Who may hold the server's connections. Each peer (IPv6 by /64) holds at most `per_client`; once
// three quarters of `total` are open, only peers holding fewer than an eighth of that may open more,
// so neither one client nor a handful can take every slot. Trusted proxies carry many clients and
// are held to the total only.
#include <cstddef>
#include <string>
#include <unordered_map>

namespace hushlet::noteserver {

class ConnectionShare {
 public:
  ConnectionShare(unsigned total, unsigned per_client);

  enum class Verdict { admitted, over_own_share, full };
  // Counts the connection when admitted. Not thread-safe: the HTTP layer calls it under its lock.
  Verdict admit(const std::string& peer, bool exempt);
  void leave(const std::string& peer);
  std::size_t open() const { return open_; }
  // Past this many open connections, idle ones are cut sooner.
  std::size_t busy_mark() const { return total_ - total_ / 4; }

 private:
  const std::size_t total_;
  const std::size_t per_client_;  // 0: no per-peer cap
  std::size_t open_ = 0;
  std::unordered_map<std::string, std::size_t> held_;  // only peers holding connections
};

}  // namespace hushlet::noteserver
