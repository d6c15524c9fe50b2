/*
 * Turns the flags and the environment into one RedisOptions, or fails with the first problem
 * found. The address comes first: either one Redis server, or a list of sentinels with the master
 * name to ask them for. The credentials follow, each password going through password(), which
 * picks the file or the variable. The Sentinel password is checked last because that check needs
 * the sentinel list already filled.
 */
#include "redis_config.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace hushlet::noteserver {
namespace {

// Redis passwords are short; a larger file is the wrong file.
constexpr std::size_t kMaxPasswordBytes = 4096;

// An unset variable and one set to nothing look the same to callers. The view points into the
// environment itself, so callers copy it before anything could change the variable.
std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// `what`: "Redis" or "Sentinel", to name the file in errors.
Result<std::string> read_password_file(std::string_view path, const std::string& what) {
  std::ifstream file{std::string(path), std::ios::binary};
  if (!file) return fail("cannot read the " + what + " password file " + std::string(path));
  std::string password;
  char c;
  while (file.get(c)) {
    // Checked before the byte is added, so 4096 bytes pass and one more fails; a line ending
    // counts towards the limit.
    if (password.size() == kMaxPasswordBytes) return fail("the " + what + " password file " + std::string(path) + " is too large");
    password += c;
  }
  // The file's one line, without its line ending.
  if (password.ends_with('\n')) password.pop_back();
  // After the newline, so "pw\r\n" becomes "pw". Only one line ending goes: "pw\n\n" still holds a
  // newline and is refused below.
  if (password.ends_with('\r')) password.pop_back();
  if (password.empty() || password.find('\n') != std::string::npos)
    return fail("the " + what + " password file " + std::string(path) + " must hold the password on one line");
  return password;
}

// The password from its file or its variable (not both); empty when neither is given.
Result<std::string> password(std::string_view file, const char* variable, const std::string& what) {
  std::string_view from_env = env(variable);
  if (file.empty()) return std::string(from_env);
  if (!from_env.empty()) return fail("give the " + what + " password in " + variable + " or in a file, not both");
  return read_password_file(file, what);
}

}  // namespace

Result<RedisOptions> redis_options(const RedisFlags& flags) {
  RedisOptions options;
  if (!flags.redis.empty() && !flags.sentinels.empty()) return fail("give --redis or --redis-sentinel, not both");
  if (!flags.sentinels.empty()) {
    if (flags.master.empty()) return fail("--redis-sentinel needs --redis-master NAME");
    options.master_name = flags.master;
    // For "a:1,b:2" the first pass parses "a:1" and leaves "b:2"; with no comma left, substr takes
    // the remainder and the loop ends. "a:1,,b:2" fails on its empty middle entry, while one comma
    // at the very end is accepted.
    for (std::string_view rest = flags.sentinels; !rest.empty();) {
      auto comma = rest.find(',');
      auto address = parse_redis_address(rest.substr(0, comma));
      if (!address) return fail("--redis-sentinel takes HOST:PORT,HOST:PORT,…");
      options.sentinels.push_back(*address);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  } else {
    if (!flags.master.empty()) return fail("--redis-master goes with --redis-sentinel");
    // With neither address flag given this parses an empty text, which fails, so a password file
    // alone is refused here too.
    auto address = parse_redis_address(flags.redis);
    if (!address) return fail("--redis takes HOST:PORT");
    options.address = *address;
  }

  options.credentials.username = env("HUSHLET_REDIS_USERNAME");
  auto redis_password = password(flags.password_file, "HUSHLET_REDIS_PASSWORD", "Redis");
  if (!redis_password) return fail(redis_password.error());
  options.credentials.password = std::move(*redis_password);
  // RedisConnection::open sends no AUTH without a password, so a user name alone would be silently
  // ignored.
  if (!options.credentials.username.empty() && options.credentials.password.empty())
    return fail("HUSHLET_REDIS_USERNAME needs a password as well");

  auto sentinel_password = password(flags.sentinel_password_file, "HUSHLET_SENTINEL_PASSWORD", "Sentinel");
  if (!sentinel_password) return fail(sentinel_password.error());
  if (!sentinel_password->empty() && options.sentinels.empty())
    return fail("a Sentinel password goes with --redis-sentinel");
  options.sentinel_credentials.password = std::move(*sentinel_password);
  return options;
}

}  // namespace hushlet::noteserver
