/*
 * Builds the server's options from environment variables and command-line flags, both through one
 * table. Each row of settings() joins a flag, its variable and a function that checks the text and
 * writes one field of ServerOptions. parse_server_options() applies the variables first and then
 * the flags from left to right, so a later value replaces an earlier one and flags win. The first
 * bad value ends parsing with a sentence for the user, and no partly filled options are returned.
 * limit_for_metrics() stands apart: it overwrites some of the HTTP limits it is given.
 */
#include "server_options.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "client_address.h"

namespace hushlet::noteserver {

// Written by hand: nothing ties these lines or the defaults in parentheses to settings(), so a new
// or changed option must be edited in both places. The two password variables and the user name
// given in brackets have no row in settings(), so parse_server_options() does not read them.
const char kServerUsage[] =
    "usage: hushlet-noteserver [OPTION VALUE]...\n"
    "Each option may instead come from the environment variable named beside it; the flag wins.\n"
    "  --host ADDRESS          HUSHLET_NOTESERVER_HOST           listen address (127.0.0.1)\n"
    "  --port N                HUSHLET_NOTESERVER_PORT           listen port, 0 for any free one (8787)\n"
    "  --redis HOST:PORT       HUSHLET_NOTESERVER_REDIS          keep notes in this Redis, not in memory\n"
    "  --redis-sentinel HOST:PORT,...  HUSHLET_NOTESERVER_REDIS_SENTINEL  or in the master these sentinels name\n"
    "  --redis-master NAME     HUSHLET_NOTESERVER_REDIS_MASTER    (with --redis-sentinel)\n"
    "  --redis-password-file PATH  HUSHLET_NOTESERVER_REDIS_PASSWORD_FILE  Redis password, one line\n"
    "                          (or HUSHLET_REDIS_PASSWORD; user name: HUSHLET_REDIS_USERNAME)\n"
    "  --redis-sentinel-password-file PATH  HUSHLET_NOTESERVER_REDIS_SENTINEL_PASSWORD_FILE\n"
    "                          the sentinels' own password, one line (or HUSHLET_SENTINEL_PASSWORD)\n"
    "  --trusted-proxy A[,B]   HUSHLET_NOTESERVER_TRUSTED_PROXY  proxies (addresses or CIDR blocks)\n"
    "                          whose X-Forwarded-For is believed\n"
    "  --rate-limit N          HUSHLET_NOTESERVER_RATE_LIMIT     creates, opens, burns and waits per client a minute, 0 off (60)\n"
    "  --max-notes N           HUSHLET_NOTESERVER_MAX_NOTES      notes the memory store holds (100000)\n"
    "  --max-store-mib N       HUSHLET_NOTESERVER_MAX_STORE_MIB  MiB of notes the memory store holds (256)\n"
    "  --max-receipts N        HUSHLET_NOTESERVER_MAX_RECEIPTS   receipts the memory store keeps (400000)\n"
    "  --upload-memory-mib N   HUSHLET_NOTESERVER_UPLOAD_MEMORY_MIB  MiB of request bodies being received (64)\n"
    "  --metrics ADDRESS:PORT  HUSHLET_NOTESERVER_METRICS        serve /metrics there (off)\n"
    "  --threads N             HUSHLET_NOTESERVER_THREADS        HTTP threads (2)\n"
    "  --max-connections N     HUSHLET_NOTESERVER_MAX_CONNECTIONS             (1024)\n"
    "  --max-connections-per-client N  HUSHLET_NOTESERVER_MAX_CONNECTIONS_PER_CLIENT  0 off (64)\n"
    "  --workers N             HUSHLET_NOTESERVER_WORKERS        threads for requests that wait on the store (16)\n"
    "  --header-timeout S      HUSHLET_NOTESERVER_HEADER_TIMEOUT  seconds for a request's headers (10)\n"
    "  --body-timeout S        HUSHLET_NOTESERVER_BODY_TIMEOUT    seconds for its body and answer (30)\n"
    "  --shutdown-grace S      HUSHLET_NOTESERVER_SHUTDOWN_GRACE  seconds requests may finish in at SIGTERM (10)\n"
    "  --access-log on|off     HUSHLET_NOTESERVER_ACCESS_LOG      one line per request on stderr (on)\n"
    "  --longest-wait S        HUSHLET_NOTESERVER_LONGEST_WAIT    seconds a receipt wait is held at most, 1-60 (60)\n"
    "  --max-waits N           HUSHLET_NOTESERVER_MAX_WAITS       receipt waits held at once (1000)\n"
    "  --create-page on|off    HUSHLET_NOTESERVER_CREATE_PAGE     the sharing page at / (on)\n";

namespace {

// The whole text must be decimal digits. from_chars() skips no spaces and takes no sign here, so "
// 5", "+5" and "-5" fail, as does empty text; "87x" fails because the end is not reached. A number
// too large for the type is reported through ec and does not wrap.
std::optional<unsigned long> parse_number(std::string_view text, unsigned long max) {
  unsigned long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size() || n > max) return std::nullopt;
  return n;
}

// Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:9100" gives the host
// "::1" and the port 9100. Without a colon there is no port, and the value is refused.
Result<std::pair<std::string, int>> parse_host_port(std::string_view value, std::string_view flag) {
  auto colon = value.rfind(':');
  auto port = colon == std::string_view::npos ? std::nullopt : parse_number(value.substr(colon + 1), 65535);
  auto host = value.substr(0, colon == std::string_view::npos ? 0 : colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Port 0 is refused here, though --port accepts it: this address must name a definite port.
  if (!port || *port == 0 || host.empty()) return fail(std::string(flag) + " takes HOST:PORT");
  return std::pair{std::string(host), static_cast<int>(*port)};
}

// One option. env is a C string because it is handed as it is to the environment lookup; apply
// gets the raw text and must leave a sentence naming the flag when it refuses.
struct Setting {
  std::string_view flag;
  const char* env;
  std::function<Result<void>(ServerOptions&, std::string_view)> apply;
};

// out is written only on success, so a refused value leaves the earlier one in place. The cast to
// unsigned is not checked, so max must fit in that type; the largest one used in settings() is
// 100,000,000.
Result<void> number_into(unsigned& out, std::string_view value, std::string_view flag, unsigned long min,
                         unsigned long max) {
  auto n = parse_number(value, max);
  if (!n || *n < min)
    return fail(std::string(flag) + " takes a whole number from " + std::to_string(min) + " to " + std::to_string(max));
  out = static_cast<unsigned>(*n);
  return {};
}

// Takes whole seconds and stores milliseconds: "10" becomes 10,000 ms. The limit is an hour unless
// the caller gives another, as --longest-wait does with 60.
Result<void> seconds_into(std::chrono::milliseconds& out, std::string_view value, std::string_view flag,
                          unsigned long min, unsigned long max = 3600) {
  unsigned n = 0;
  if (auto set = number_into(n, value, flag, min, max); !set) return set;
  out = std::chrono::seconds(n);
  return {};
}

// Built once, on the first call, and constant from then on, so references and iterators into it
// stay valid. No two rows write the same field; their order only decides which bad variable is
// reported first.
const std::vector<Setting>& settings() {
  static const std::vector<Setting> table = {
      {"--host", "HUSHLET_NOTESERVER_HOST",
       [](ServerOptions& o, std::string_view v) -> Result<void> {
         if (v.empty()) return fail("--host takes an address");
         o.http.host = v;
         return {};
       }},
      {"--port", "HUSHLET_NOTESERVER_PORT",
       [](ServerOptions& o, std::string_view v) -> Result<void> {
         // Parsed into a local because the port field is an int, while number_into() writes an
         // unsigned.
         unsigned port = 0;
         if (!number_into(port, v, "--port", 0, 65535)) return fail("--port takes a number from 0 to 65535");
         o.http.port = static_cast<int>(port);
         return {};
       }},
      // Checked together by redis_options() once all are in.
      {"--redis", "HUSHLET_NOTESERVER_REDIS", [](ServerOptions& o, std::string_view v) -> Result<void> {
         o.redis.redis = v;
         return {};
       }},
      {"--redis-sentinel", "HUSHLET_NOTESERVER_REDIS_SENTINEL", [](ServerOptions& o, std::string_view v) -> Result<void> {
         o.redis.sentinels = v;
         return {};
       }},
      {"--redis-master", "HUSHLET_NOTESERVER_REDIS_MASTER", [](ServerOptions& o, std::string_view v) -> Result<void> {
         o.redis.master = v;
         return {};
       }},
      {"--redis-password-file", "HUSHLET_NOTESERVER_REDIS_PASSWORD_FILE",
       [](ServerOptions& o, std::string_view v) -> Result<void> {
         // Only the path is kept; parsing the options does not open the file.
         o.redis.password_file = v;
         return {};
       }},
      {"--redis-sentinel-password-file", "HUSHLET_NOTESERVER_REDIS_SENTINEL_PASSWORD_FILE",
       [](ServerOptions& o, std::string_view v) -> Result<void> {
         o.redis.sentinel_password_file = v;
         return {};
       }},
      {"--trusted-proxy", "HUSHLET_NOTESERVER_TRUSTED_PROXY",
       [](ServerOptions& o, std::string_view v) -> Result<void> {
         // Replaces the whole list, so proxies given by flag are not added to those from the
         // environment.
         auto proxies = parse_trusted_proxies(v);
         if (!proxies) return fail(proxies.error());
         o.http.trusted_proxies = std::move(*proxies);
         return {};
       }},
      {"--rate-limit", "HUSHLET_NOTESERVER_RATE_LIMIT",
       [](ServerOptions& o, std::string_view v) { return number_into(o.rate_limit_per_minute, v, "--rate-limit", 0, 1'000'000); }},
      {"--max-notes", "HUSHLET_NOTESERVER_MAX_NOTES",
       [](ServerOptions& o, std::string_view v) -> Result<void> {
         unsigned n = 0;
         if (auto set = number_into(n, v, "--max-notes", 1, 100'000'000); !set) return set;
         o.memory_store.max_notes = n;
         return {};
       }},
      {"--max-receipts", "HUSHLET_NOTESERVER_MAX_RECEIPTS",
       [](ServerOptions& o, std::string_view v) -> Result<void> {
         unsigned n = 0;
         if (auto set = number_into(n, v, "--max-receipts", 1, 100'000'000); !set) return set;
         o.memory_store.max_receipts = n;
         return {};
       }},
      {"--max-store-mib", "HUSHLET_NOTESERVER_MAX_STORE_MIB",
       [](ServerOptions& o, std::string_view v) -> Result<void> {
         unsigned n = 0;
         if (auto set = number_into(n, v, "--max-store-mib", 1, 1'048'576); !set) return set;
         // Widened before the shift: 4096 MiB is 2^32 bytes, which would wrap to 0 in a 32-bit
         // unsigned. The default of 256 in the usage text corresponds to 268,435,456 bytes.
         o.memory_store.max_bytes = std::size_t{n} << 20;
         return {};
       }},
      {"--upload-memory-mib", "HUSHLET_NOTESERVER_UPLOAD_MEMORY_MIB",
       [](ServerOptions& o, std::string_view v) -> Result<void> {
         unsigned n = 0;
         if (auto set = number_into(n, v, "--upload-memory-mib", 1, 65'536); !set) return set;
         // The upper limit of 65,536 MiB is 2^36 bytes, so this too must be widened before it is
         // shifted.
         o.http.limits.max_buffered_body_bytes = std::size_t{n} << 20;
         return {};
       }},
      {"--workers", "HUSHLET_NOTESERVER_WORKERS",
       [](ServerOptions& o, std::string_view v) { return number_into(o.http.limits.workers, v, "--workers", 1, 1024); }},
      {"--metrics", "HUSHLET_NOTESERVER_METRICS",
       [](ServerOptions& o, std::string_view v) -> Result<void> {
         // "off" clears the address instead of leaving it alone, so that a flag can undo one set
         // in the environment.
         if (v == "off") {
           o.metrics.reset();
           return {};
         }
         auto at = parse_host_port(v, "--metrics");
         if (!at) return fail(at.error());
         o.metrics = *at;
         return {};
       }},
      {"--threads", "HUSHLET_NOTESERVER_THREADS",
       [](ServerOptions& o, std::string_view v) { return number_into(o.http.limits.threads, v, "--threads", 1, 256); }},
      {"--max-connections", "HUSHLET_NOTESERVER_MAX_CONNECTIONS",
       [](ServerOptions& o, std::string_view v) {
         return number_into(o.http.limits.max_connections, v, "--max-connections", 1, 1'000'000);
       }},
      {"--max-connections-per-client", "HUSHLET_NOTESERVER_MAX_CONNECTIONS_PER_CLIENT",
       [](ServerOptions& o, std::string_view v) {
         // 0 is accepted because it switches this limit off; the total above must be at least 1.
         return number_into(o.http.limits.max_connections_per_client, v, "--max-connections-per-client", 0, 1'000'000);
       }},
      {"--header-timeout", "HUSHLET_NOTESERVER_HEADER_TIMEOUT",
       [](ServerOptions& o, std::string_view v) { return seconds_into(o.http.limits.header_timeout, v, "--header-timeout", 1); }},
      {"--body-timeout", "HUSHLET_NOTESERVER_BODY_TIMEOUT",
       [](ServerOptions& o, std::string_view v) { return seconds_into(o.http.limits.body_timeout, v, "--body-timeout", 1); }},
      {"--shutdown-grace", "HUSHLET_NOTESERVER_SHUTDOWN_GRACE",
       [](ServerOptions& o, std::string_view v) { return seconds_into(o.shutdown_grace, v, "--shutdown-grace", 0); }},
      {"--access-log", "HUSHLET_NOTESERVER_ACCESS_LOG",
       [](ServerOptions& o, std::string_view v) -> Result<void> {
         // Other words are refused before the comparison below, which would otherwise read "yes"
         // or "ON" as off.
         if (v != "on" && v != "off") return fail("--access-log takes on or off");
         o.http.access_log = v == "on";
         return {};
       }},
      {"--longest-wait", "HUSHLET_NOTESERVER_LONGEST_WAIT",
       [](ServerOptions& o, std::string_view v) { return seconds_into(o.waits.longest, v, "--longest-wait", 1, 60); }},
      {"--max-waits", "HUSHLET_NOTESERVER_MAX_WAITS",
       [](ServerOptions& o, std::string_view v) -> Result<void> {
         // The minimum is 0, unlike --max-notes and --max-receipts, which start at 1.
         unsigned n = 0;
         if (auto set = number_into(n, v, "--max-waits", 0, 1'000'000); !set) return set;
         o.waits.max_held = n;
         return {};
       }},
      {"--create-page", "HUSHLET_NOTESERVER_CREATE_PAGE",
       [](ServerOptions& o, std::string_view v) -> Result<void> {
         // As with --access-log, only the exact lower-case words pass.
         if (v != "on" && v != "off") return fail("--create-page takes on or off");
         o.create_page = v == "on";
         return {};
       }},
  };
  return table;
}

}  // namespace

// Changes the caller's object, whatever the options had set, so pass a copy if the original limits
// are still needed. Fields not named here, such as max_buffered_body_bytes, keep their values.
void limit_for_metrics(HttpLimits& limits) {
  limits.threads = 1;
  limits.workers = 1;
  limits.max_connections = 16;
  // A quarter of the total, so one client cannot take up all 16 connections.
  limits.max_connections_per_client = 4;
  limits.header_timeout = std::chrono::seconds(5);
  limits.body_timeout = std::chrono::seconds(5);
}

Result<ServerOptions> parse_server_options(int argc, const char* const* argv, const Environment& env) {
  ServerOptions o;
  for (const auto& s : settings()) {
    const char* value = env(s.env);
    // Null leaves the default. An empty string is not null and is applied like any other value, so
    // an empty port is an error.
    if (!value) continue;
    // The variable's name goes in front because the sentence itself names the flag:
    // "HUSHLET_NOTESERVER_PORT: --port takes a number from 0 to 65535". A bad variable fails even
    // when a flag would have replaced it, as the flags have not been looked at yet.
    if (auto applied = s.apply(o, value); !applied) return fail(std::string(s.env) + ": " + applied.error());
  }
  // Starts at 1 because argv[0] is the program's name.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Help also comes back as a failure, but with an empty message, which sets it apart from the
    // errors below: their messages are never empty.
    if (arg == "--help") return fail("");
    // The argument must equal the flag exactly, so "--port=80" is an unknown option; the value has
    // to be the next argument.
    auto s = std::find_if(settings().begin(), settings().end(), [&](const Setting& s) { return s.flag == arg; });
    if (s == settings().end()) return fail("unknown option " + std::string(arg));
    if (i + 1 >= argc) return fail("missing value for " + std::string(arg));
    // ++i steps over the value, so it is not read as a flag even when it starts with dashes. A
    // flag given twice keeps its last value.
    if (auto applied = s->apply(o, argv[++i]); !applied) return fail(applied.error());
  }
  return o;
}

}  // namespace hushlet::noteserver
