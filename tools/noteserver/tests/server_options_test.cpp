// Settings from flags and the environment, and the client a request counts against.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <map>

#include "client_address.h"
#include "server_options.h"

namespace hushlet::noteserver {
namespace {

using namespace std::chrono_literals;

// The program name goes in first because parse_server_options gets the argument list in the shape
// main() receives it. The environment map lives only for this call, so pointers handed out by the
// lookup are valid only while the parser runs.
Result<ServerOptions> parse(std::vector<const char*> args, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), "hushlet-noteserver");
  return parse_server_options(static_cast<int>(args.size()), args.data(), [&env](const char* name) -> const char* {
    auto it = env.find(name);
    // Null marks an unset variable, as getenv does, so unset stays distinct from set but empty.
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(ServerOptionsTest, FlagsWinOverTheEnvironmentWhichWinsOverDefaults) {
  auto defaults = parse({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->http.host, "127.0.0.1");
  EXPECT_EQ(defaults->http.port, 8787);
  EXPECT_EQ(defaults->rate_limit_per_minute, 60u);
  EXPECT_FALSE(defaults->metrics);
  EXPECT_TRUE(defaults->http.access_log);
  EXPECT_TRUE(defaults->create_page);

  // The port is given twice, so 9000 from the flag must beat 8000 from the environment. The host
  // is given only in the environment, so it must replace the default 127.0.0.1.
  auto o = parse({"--port", "9000", "--metrics", "[::1]:9100"},
                 {{"HUSHLET_NOTESERVER_PORT", "8000"},
                  {"HUSHLET_NOTESERVER_HOST", "0.0.0.0"},
                  {"HUSHLET_NOTESERVER_TRUSTED_PROXY", "127.0.0.1, fd00:89::/64"},
                  {"HUSHLET_NOTESERVER_HEADER_TIMEOUT", "5"},
                  {"HUSHLET_NOTESERVER_ACCESS_LOG", "off"},
                  {"HUSHLET_NOTESERVER_CREATE_PAGE", "off"}});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->http.port, 9000);
  EXPECT_EQ(o->http.host, "0.0.0.0");
  // The brackets mark where the IPv6 address ends and the port begins; they are not kept, so the
  // host compares equal to ::1.
  EXPECT_EQ(o->metrics, (std::pair<std::string, int>{"::1", 9100}));
  EXPECT_EQ(o->http.trusted_proxies, *parse_trusted_proxies("127.0.0.1/32,fd00:89:0:0::/64"));
  EXPECT_EQ(o->http.limits.max_connections_per_client, 64u);  // for every peer but the proxies
  EXPECT_EQ(o->http.limits.header_timeout, 5s);
  EXPECT_FALSE(o->http.access_log);
  EXPECT_FALSE(o->create_page);
}

// Each message is compared whole, since it is what tells an operator which setting to change.
TEST(ServerOptionsTest, RefusesBadValuesWithTheirSource) {
  // Several values sit just past a limit: 65536 is one above the highest port, and /33 is one bit
  // longer than an IPv4 address. The entry with no value at all checks that the parser does not
  // read beyond the end of the arguments.
  const std::pair<std::vector<const char*>, std::string> cases[] = {
      {{"--port", "65536"}, "--port takes a number from 0 to 65535"},
      {{"--trusted-proxy", "proxy.example"},
       "--trusted-proxy takes numeric IP addresses or CIDR blocks, not \"proxy.example\""},
      // Host bits set: most likely a typo for another block.
      {{"--trusted-proxy", "10.89.0.1/24"}, "--trusted-proxy takes numeric IP addresses or CIDR blocks, not \"10.89.0.1/24\""},
      {{"--trusted-proxy", "10.0.0.0/33"}, "--trusted-proxy takes numeric IP addresses or CIDR blocks, not \"10.0.0.0/33\""},
      {{"--trusted-proxy", "fd00::/"}, "--trusted-proxy takes numeric IP addresses or CIDR blocks, not \"fd00::/\""},
      {{"--rate-limit", "-1"}, "--rate-limit takes a whole number from 0 to 1000000"},
      {{"--header-timeout", "0"}, "--header-timeout takes a whole number from 1 to 3600"},
      {{"--access-log"}, "missing value for --access-log"},
      {{"--create-page", "no"}, "--create-page takes on or off"},
      {{"--verbose", "1"}, "unknown option --verbose"},
  };
  for (const auto& [args, error] : cases) {
    auto o = parse(args);
    // This must be an ASSERT: error() may be read only when the result holds no options.
    ASSERT_FALSE(o) << error;
    EXPECT_EQ(o.error(), error);
  }
  // A bad value from the environment gets the variable's name in front of the same message the
  // flag would give.
  EXPECT_EQ(parse({}, {{"HUSHLET_NOTESERVER_THREADS", "0"}}).error(),
            "HUSHLET_NOTESERVER_THREADS: --threads takes a whole number from 1 to 256");
}

sockaddr_storage address(const char* text) {
  sockaddr_storage s{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&s);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&s);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else {
    inet_pton(AF_INET6, text, &v6->sin6_addr);
    v6->sin6_family = AF_INET6;
  }
  return s;
}

// An IPv4 client is counted by its full address and an IPv6 client by its /64, so changing the low
// 64 bits does not make a new client. The forwarded header matters only when the peer is in the
// trusted list, and then its last entry is used; if that is unusable, the peer itself is counted.
TEST(ClientAddressTest, CountsThePeerOrTheHopATrustedProxyAdded) {
  // One proxy by its address, a container network by its block, an IPv6 network too.
  const auto trusted = *parse_trusted_proxies("10.0.0.9, ::1, 10.89.0.0/24, fd00:89::/64, 172.16.0.0/12");
  struct Case {
    const char* peer;
    const char* forwarded_for;
    const char* client;
  };
  const Case cases[] = {
      {"192.0.2.7", "198.51.100.1", "192.0.2.7"},           // not a proxy: the header is anyone's
      {"10.0.0.9", "198.51.100.1", "198.51.100.1"},
      {"10.0.0.9", "6.6.6.6, 198.51.100.1", "198.51.100.1"},  // earlier hops are the client's own words
      {"10.0.0.9", "garbage", "10.0.0.9"},
      {"10.0.0.9", "", "10.0.0.9"},
      {"::1", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"::ffff:10.0.0.9", "198.51.100.1", "198.51.100.1"},
      {"2001:db8::1", "", "2001:db8::/64"},
      {"10.89.0.200", "198.51.100.1", "198.51.100.1"},
      {"10.89.1.1", "198.51.100.1", "10.89.1.1"},  // just outside the /24
      {"172.31.255.254", "198.51.100.1", "198.51.100.1"},
      {"172.32.0.1", "198.51.100.1", "172.32.0.1"},
      {"fd00:89::7", "198.51.100.1", "198.51.100.1"},
      {"fd00:89:0:1::7", "198.51.100.1", "fd00:89:0:1::/64"},
      {"::ffff:10.89.0.3", "198.51.100.1", "198.51.100.1"},
  };
  for (const auto& c : cases) {
    // Names the failing pair, since every case reports from the same line.
    SCOPED_TRACE(std::string(c.peer) + " / " + c.forwarded_for);
    auto peer = address(c.peer);
    EXPECT_EQ(client_key(reinterpret_cast<sockaddr*>(&peer), c.forwarded_for, trusted), c.client);
  }
}

}  // namespace
}  // namespace hushlet::noteserver
