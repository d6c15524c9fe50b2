/*
 * Counts open connections per peer and in all; each admitted connection needs one leave() with the
 * same peer string, and a refused one needs none.
 */
#include "connection_share.h"

#include <algorithm>

namespace hushlet::noteserver {

ConnectionShare::ConnectionShare(unsigned total, unsigned per_client)
    : total_(std::max(1u, total)), per_client_(per_client) {}

ConnectionShare::Verdict ConnectionShare::admit(const std::string& peer, bool exempt) {
  if (open_ >= total_) return Verdict::full;
  auto it = held_.find(peer);
  std::size_t held = it == held_.end() ? 0 : it->second;
  if (!exempt && per_client_ != 0) {
    if (held >= per_client_) return Verdict::over_own_share;
    // With a total of 100 and 16 per client, once 75 are open a peer holding 2 is refused; the
    // floor of 1 still admits a peer holding none.
    if (open_ >= busy_mark() && held >= std::max<std::size_t>(1, per_client_ / 8)) return Verdict::over_own_share;
  }
  ++held_[peer];
  ++open_;
  return Verdict::admitted;
}

void ConnectionShare::leave(const std::string& peer) {
  auto it = held_.find(peer);
  if (it == held_.end()) return;
  --open_;
  if (--it->second == 0) held_.erase(it);
}

}  // namespace hushlet::noteserver
