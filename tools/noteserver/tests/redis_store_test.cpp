// The Redis store as deployed: pooled connections across a Redis restart, AUTH, and the settings
// that choose and authenticate the Redis.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "note_id.h"
#include "redis_config.h"
#include "redis_store.h"
#include "support.h"

namespace hushlet::noteserver {
namespace {

using nlohmann::json;
using testing::RedisProcess;
using testing::RunningServer;

constexpr char kNewNote[] = R"({"blob":{"hasPassword":false},"ttlSeconds":300})";

TEST(RedisRestartTest, PooledConnectionsSurviveARestartWithoutA503) {
  RedisProcess redis;
  auto store = RedisStore::connect({.address = {"127.0.0.1", redis.port()}});
  ASSERT_TRUE(store) << store.error();
  RunningServer server(**store);
  // Requests at the same time each take a connection, so the pool holds several afterwards.
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < 6; ++i)
      clients.emplace_back([&] { httplib::Client("127.0.0.1", server.port()).Post("/api/notes", kNewNote, "application/json"); });
    for (auto& t : clients) t.join();
  }

  redis.stop();
  redis.start();
  // Every pooled connection is now closed by the old Redis. Opens come first: a GETDEL is never
  // sent twice, so only checking a connection before use keeps them from failing.
  httplib::Client client("127.0.0.1", server.port());
  for (int i = 0; i < 8; ++i) {
    std::string id = new_note_id().value();
    redis.command({"SET", RedisStore::key(id), R"(0{"hasPassword":false})"});
    auto opened = client.Post(("/api/notes/" + id + "/open").c_str());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->status, 200) << i << ": " << opened->body;
  }
  for (int i = 0; i < 8; ++i) {
    auto created = client.Post("/api/notes", kNewNote, "application/json");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 201) << created->body;
    auto meta = client.Get(("/api/notes/" + json::parse(created->body).at("id").get<std::string>() + "/meta").c_str());
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->status, 200);
  }
}

TEST(RedisAuthTest, AuthenticatesAndSaysWhyWhenItCannot) {
  RedisProcess redis({"--requirepass", "default-secret", "--user", "notes", "on", ">notes-secret", "~hushlet:*", "+@all"});
  struct Case {
    const char* what;
    RedisCredentials credentials;
    std::string says;  // empty: connects
  };
  const Case cases[] = {
      {"default user", {"", "default-secret"}, ""},
      {"named user", {"notes", "notes-secret"}, ""},
      {"no password", {"", ""}, "asks for a password"},
      {"wrong password", {"notes", "hunter2-wrong"}, "refused the credentials: WRONGPASS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = RedisStore::connect({.address = {"127.0.0.1", redis.port()}, .credentials = c.credentials});
    if (c.says.empty()) {
      ASSERT_TRUE(store) << store.error();
      ASSERT_TRUE((*store)->put("AAAAAAAAAAAAAAAAAAAAAA", Note{"{}", false}, std::chrono::seconds(60)).value());
      EXPECT_EQ((*store)->take("AAAAAAAAAAAAAAAAAAAAAA").value(), "{}");
    } else {
      ASSERT_FALSE(store);
      EXPECT_NE(store.error().find(c.says), std::string::npos) << store.error();
      EXPECT_EQ(store.error().find("hunter2"), std::string::npos) << store.error();
    }
  }
}

TEST(RedisAuthTest, TheServerTakesThePasswordFromAFileOrTheEnvironmentOnly) {
  RedisProcess redis({"--requirepass", "file-secret"});
  std::string file = ::testing::TempDir() + "redis-password";
  std::ofstream(file) << "hunter2-wrong\n";
  std::string redis_flag = "127.0.0.1:" + std::to_string(redis.port());
  // A wrong password stops the server at start, with a reason that does not repeat it.
  auto wrong = testing::run_process({HUSHLET_NOTESERVER_BIN, "--port", "0", "--redis", redis_flag,
                                     "--redis-password-file", file}, "");
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_NE(wrong.err.find("refused the credentials"), std::string::npos) << wrong.err;
  EXPECT_EQ(wrong.err.find("hunter2"), std::string::npos) << wrong.err;
  std::remove(file.c_str());
}

TEST(RedisConfigTest, ReadsAddressesAndCredentialsOrSaysWhatIsWrong) {
  std::string file = ::testing::TempDir() + "redis-password-config";
  std::ofstream(file) << "from file\r\n";
  std::string two_lines = ::testing::TempDir() + "redis-password-two-lines";
  std::ofstream(two_lines) << "one\ntwo\n";
  struct Case {
    const char* what;
    RedisFlags flags;
    const char* env_password;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"address", {.redis = "redis.internal:6380"}, nullptr, ""},
      {"sentinels", {.sentinels = "a:26379,b:26380", .master = "notes"}, nullptr, ""},
      {"password file", {.redis = "r:1", .password_file = file}, nullptr, ""},
      {"password in env", {.redis = "r:1"}, "from env", ""},
      {"both passwords", {.redis = "r:1", .password_file = file}, "from env", "not both"},
      {"missing file", {.redis = "r:1", .password_file = "/nonexistent/pw"}, nullptr, "cannot read"},
      {"two-line file", {.redis = "r:1", .password_file = two_lines}, nullptr, "on one line"},
      {"no port", {.redis = "redis.internal"}, nullptr, "--redis takes HOST:PORT"},
      {"sentinel without master", {.sentinels = "a:26379"}, nullptr, "needs --redis-master"},
      {"bad sentinel", {.sentinels = "a:26379,b", .master = "notes"}, nullptr, "HOST:PORT,HOST:PORT"},
      {"both kinds", {.redis = "r:1", .sentinels = "a:26379", .master = "notes"}, nullptr, "not both"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.env_password) setenv("HUSHLET_REDIS_PASSWORD", c.env_password, 1);
    auto options = redis_options(c.flags);
    unsetenv("HUSHLET_REDIS_PASSWORD");
    if (!c.error.empty()) {
      ASSERT_FALSE(options);
      EXPECT_NE(options.error().find(c.error), std::string::npos) << options.error();
      continue;
    }
    ASSERT_TRUE(options) << options.error();
    if (c.flags.password_file == file) {
      EXPECT_EQ(options->credentials.password, "from file");
    }
    if (c.env_password) {
      EXPECT_EQ(options->credentials.password, c.env_password);
    }
  }
  auto sentinels = redis_options({.sentinels = "a:26379,b:26380", .master = "notes"});
  ASSERT_TRUE(sentinels);
  EXPECT_EQ(sentinels->sentinels, (std::vector<RedisAddress>{{"a", 26379}, {"b", 26380}}));
  EXPECT_EQ(sentinels->master_name, "notes");
  std::remove(file.c_str());
  std::remove(two_lines.c_str());
}

}  // namespace
}  // namespace hushlet::noteserver
