/*
 * Keeps byte counts per client and in all under one mutex; a release must name the same client and
 * size as the grant it undoes.
 */
#include "body_budget.h"

namespace hushlet::noteserver {

std::optional<BodyBudget::Refusal> BodyBudget::reserve(std::string_view client, std::size_t bytes) {
  if (bytes == 0) return std::nullopt;
  std::lock_guard lock(mu_);
  auto [it, added] = held_.try_emplace(std::string(client), 0);
  std::optional<Refusal> refused;
  // Comparing with what is left avoids the overflow that adding a huge `bytes` first could cause.
  if (bytes > per_client_ - it->second) refused = Refusal::client;
  else if (bytes > total_ - used_) refused = Refusal::total;
  if (refused) {
    // A refused newcomer must not leave a zero entry in the map.
    if (added) held_.erase(it);
    return refused;
  }
  it->second += bytes;
  used_ += bytes;
  return std::nullopt;
}

void BodyBudget::release(std::string_view client, std::size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mu_);
  auto it = held_.find(std::string(client));
  if (it == held_.end()) return;
  it->second -= bytes;
  used_ -= bytes;
  if (it->second == 0) held_.erase(it);
}

}  // namespace hushlet::noteserver
