#pragma once
// Bytes of request bodies still being received, per client and in all. A client that sends all but
// the last byte of many bodies would otherwise pin as much memory as it has connections.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hushlet::noteserver {

class BodyBudget {
 public:
  BodyBudget(std::size_t total_bytes, std::size_t per_client_bytes) : total_(total_bytes), per_client_(per_client_bytes) {}

  enum class Refusal { client, total };
  // Takes `bytes` for `client` until release(); nullopt when granted.
  std::optional<Refusal> reserve(std::string_view client, std::size_t bytes);
  void release(std::string_view client, std::size_t bytes);

 private:
  const std::size_t total_;
  const std::size_t per_client_;
  std::mutex mu_;
  std::size_t used_ = 0;                                // under mu_
  std::unordered_map<std::string, std::size_t> held_;  // under mu_; only clients holding bytes
};

}  // namespace hushlet::noteserver
