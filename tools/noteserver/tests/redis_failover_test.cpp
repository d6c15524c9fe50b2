// Sentinel failover under load: a primary, its replica and three sentinels on loopback; the
// primary is killed while notes are created and opened, the server follows the promoted replica,
// and no note is ever served twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <nlohmann/json.hpp>

#include "redis_store.h"
#include "support.h"

namespace hushlet::noteserver {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::RedisProcess;
using testing::RunningServer;

constexpr char kMaster[] = "notes";

// Polls `done` every 50 ms until it holds or `limit` passes.
bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// SENTINEL master's flat field/value list, as a map.
std::map<std::string, std::string> sentinel_view(RedisProcess& sentinel) {
  std::istringstream lines(sentinel.command({"SENTINEL", "master", kMaster}));
  std::map<std::string, std::string> fields;
  for (std::string name, value; std::getline(lines, name) && std::getline(lines, value);) fields[name] = value;
  return fields;
}

class RedisSentinelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = std::filesystem::temp_directory_path() / "hushlet-sentinel-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern.data()));
    dir_ = pattern;
    primary_ = std::make_unique<RedisProcess>(std::vector<std::string>{"--dir", dir_});
    replica_ = std::make_unique<RedisProcess>(
        std::vector<std::string>{"--dir", dir_, "--replicaof", "127.0.0.1", std::to_string(primary_->port())});
    for (int i = 0; i < 3; ++i) {
      std::string config = dir_ + "/sentinel-" + std::to_string(i) + ".conf";
      std::ofstream(config) << "sentinel monitor " << kMaster << " 127.0.0.1 " << primary_->port() << " 2\n"
                            << "sentinel down-after-milliseconds " << kMaster << " 500\n"
                            << "sentinel failover-timeout " << kMaster << " 5000\n";
      sentinels_.push_back(std::make_unique<RedisProcess>(std::vector<std::string>{"--sentinel", "--dir", dir_}, config));
    }
    // A failover needs the replica in sync and every sentinel aware of the replica and of each other.
    ASSERT_TRUE(eventually(20s, [&] {
      if (replica_->command({"INFO", "replication"}).find("master_link_status:up") == std::string::npos) return false;
      // The replica may see its link up a moment before the primary counts it as online, and the
      // store only waits for replicas the primary reports.
      if (primary_->command({"INFO", "replication"}).find("state=online") == std::string::npos) return false;
      for (auto& s : sentinels_) {
        auto view = sentinel_view(*s);
        if (view["num-slaves"] != "1" || view["num-other-sentinels"] != "2") return false;
      }
      return true;
    }));
  }

  void TearDown() override {
    sentinels_.clear();
    replica_.reset();
    primary_.reset();
    std::filesystem::remove_all(dir_);
  }

  RedisOptions options() {
    RedisOptions o;
    o.master_name = kMaster;
    for (auto& s : sentinels_) o.sentinels.push_back({"127.0.0.1", s->port()});
    return o;
  }

  std::string dir_;
  std::unique_ptr<RedisProcess> primary_, replica_;
  std::vector<std::unique_ptr<RedisProcess>> sentinels_;
};

TEST_F(RedisSentinelTest, FollowsAFailoverUnderLoadAndServesNoNoteTwice) {
  auto store = RedisStore::connect(options());
  ASSERT_TRUE(store) << store.error();
  RunningServer server(**store);

  std::mutex mu;
  std::vector<std::string> ids;       // every note the server said it stored
  std::map<std::string, int> served;  // how often each was handed out
  std::atomic<bool> stop{false};
  std::atomic<int> after_kill_ok{0};
  std::atomic<bool> killed{false};
  std::chrono::steady_clock::time_point kill_time, first_after_kill;
  auto open = [&](httplib::Client& client, const std::string& id) {
    auto res = client.Post(("/api/notes/" + id + "/open").c_str());
    std::lock_guard lock(mu);
    if (res && res->status == 200) ++served[id];
    return res && res->status == 200;
  };
  std::vector<std::thread> load;
  for (int t = 0; t < 4; ++t) {
    load.emplace_back([&, t] {
      httplib::Client client("127.0.0.1", server.port());
      client.set_read_timeout(10s);
      for (int i = 0; !stop; ++i) {
        auto created = client.Post("/api/notes", R"({"blob":{"hasPassword":false},"ttlSeconds":300})", "application/json");
        if (!created || created->status != 201) {
          std::this_thread::sleep_for(20ms);
          continue;
        }
        std::string id = json::parse(created->body).at("id");
        {
          std::lock_guard lock(mu);
          ids.push_back(id);
        }
        bool ok = open(client, id);
        if (ok && killed && after_kill_ok++ == 0) first_after_kill = std::chrono::steady_clock::now();
        // Now and then, another go at a note that may already be open: it must never come back.
        if (i % 3 == t % 3) {
          std::string earlier;
          {
            std::lock_guard lock(mu);
            earlier = ids[ids.size() / 2];
          }
          open(client, earlier);
        }
      }
    });
  }

  std::this_thread::sleep_for(1s);
  int before_kill = 0;
  {
    std::lock_guard lock(mu);
    before_kill = static_cast<int>(served.size());
  }
  EXPECT_GT(before_kill, 0);
  kill_time = std::chrono::steady_clock::now();
  primary_->stop(/*hard=*/true);
  killed = true;
  // The sentinels promote the replica; the server must then store and open notes there again.
  bool promoted = eventually(20s, [&] { return sentinel_view(*sentinels_[0])["port"] == std::to_string(replica_->port()); });
  bool followed = eventually(10s, [&] { return after_kill_ok >= 20; });
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_TRUE(promoted);
  EXPECT_TRUE(followed) << after_kill_ok << " notes opened after the kill";

  // Every note once more: one that was handed out must be gone for good, wherever it was opened.
  httplib::Client client("127.0.0.1", server.port());
  for (const auto& id : ids) open(client, id);
  int twice = 0;
  for (const auto& [id, count] : served) twice += count > 1;
  EXPECT_EQ(twice, 0) << "of " << served.size() << " notes served";
  std::cout << ids.size() << " notes stored, " << served.size() << " served, " << before_kill
            << " before the kill; first open on the new primary "
            << std::chrono::duration_cast<std::chrono::milliseconds>(first_after_kill - kill_time).count()
            << " ms after the kill\n";
}

TEST_F(RedisSentinelTest, AWriteNoReplicaConfirmsFailsRatherThanRiskAFailover) {
  auto store = RedisStore::connect(options());
  ASSERT_TRUE(store) << store.error();
  const Note note{"{}", false};
  ASSERT_TRUE((*store)->put("AAAAAAAAAAAAAAAAAAAAAA", note, 60s, ReceiptHash(32, 'h')).value());

  // A stopped replica stays attached but acknowledges nothing.
  kill(replica_->pid(), SIGSTOP);
  auto stored = (*store)->put("BBBBBBBBBBBBBBBBBBBBBA", note, 60s, ReceiptHash(32, 'h'));
  auto taken = (*store)->take("AAAAAAAAAAAAAAAAAAAAAA");
  kill(replica_->pid(), SIGCONT);
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().find("confirmed"), std::string::npos) << stored.error();
  // The burning read failed after the master had deleted the note: it is lost, never served.
  EXPECT_FALSE(taken);

  EXPECT_TRUE(eventually(10s, [&] {
    auto again = (*store)->put("CCCCCCCCCCCCCCCCCCCCCA", note, 60s, ReceiptHash(32, 'h'));
    return again && *again;
  }));
  EXPECT_EQ((*store)->take("AAAAAAAAAAAAAAAAAAAAAA").value(), std::nullopt);
  EXPECT_EQ((*store)->take("CCCCCCCCCCCCCCCCCCCCCA").value(), std::optional<std::string>("{}"));
}

}  // namespace
}  // namespace hushlet::noteserver

namespace hushlet::noteserver {
namespace {

// Sentinels with a password of their own (anyone who reaches them could otherwise name a rogue
// master): the store asks them with theirs and Redis with its own, and a store without the
// sentinels' password says so.
TEST(RedisSentinelAuthTest, AsksPasswordedSentinelsWithTheirOwnPassword) {
  std::string pattern = std::filesystem::temp_directory_path() / "hushlet-sentinel-auth-XXXXXX";
  ASSERT_TRUE(mkdtemp(pattern.data()));
  std::string dir = pattern;
  {
    RedisProcess primary({"--requirepass", "redis-pw"});
    std::string config = dir + "/sentinel.conf";
    std::ofstream(config) << "sentinel monitor " << kMaster << " 127.0.0.1 " << primary.port() << " 1\n"
                          << "sentinel auth-pass " << kMaster << " redis-pw\n"
                          << "requirepass sentinel-pw\n";
    RedisProcess sentinel({"--sentinel", "--dir", dir}, config);
    auto options = [&](std::string sentinel_password) {
      RedisOptions o;
      o.master_name = kMaster;
      o.sentinels = {{"127.0.0.1", sentinel.port()}};
      o.credentials.password = "redis-pw";
      o.sentinel_credentials.password = std::move(sentinel_password);
      return o;
    };

    auto refused = RedisStore::connect(options(""));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("asks for a password"), std::string::npos) << refused.error();
    auto wrong = RedisStore::connect(options("redis-pw"));
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().find("refused the credentials"), std::string::npos) << wrong.error();

    auto store = RedisStore::connect(options("sentinel-pw"));
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE((*store)->put("AAAAAAAAAAAAAAAAAAAAAA", Note{"{}", false}, std::chrono::seconds(60), ReceiptHash(32, 'r')));
    auto taken = (*store)->take("AAAAAAAAAAAAAAAAAAAAAA");
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_TRUE(taken->has_value());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hushlet::noteserver
