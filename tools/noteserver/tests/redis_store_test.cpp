// The Redis store as deployed: pooled connections across a Redis restart, AUTH, and the settings
// that choose and authenticate the Redis.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "note_id.h"
#include "redis_config.h"
#include "redis_rate_limiter.h"
#include "redis_store.h"
#include "support.h"

namespace hushlet::noteserver {
namespace {

using nlohmann::json;
using testing::RedisProcess;
using testing::RunningServer;

// The smallest create body these tests need: a blob with hasPassword false and a lifetime of 300
// seconds, which a server with room answers with 201.
constexpr char kNewNote[] = R"({"blob":{"hasPassword":false},"ttlSeconds":300})";

// A Redis stand-in on loopback that answers each command the way the test scripts it: with the
// given bytes, or (nullopt) by closing the connection without an answer. With `drip_every`, every
// answer but PING's (the connection check) trickles out a byte at a time, as real Redis never does.
class FakeRedis {
 public:
  using Script = std::function<std::optional<std::string>(const std::string& command)>;

  // The socket is bound and listening before the constructor returns, so a client may connect at
  // once, even before the serving thread first polls. Failing to listen throws, and no thread has
  // been started by then.
  explicit FakeRedis(Script script, std::chrono::milliseconds drip_every = {})
      : script_(std::move(script)), drip_every_(drip_every) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port stays 0 and the kernel picks a free one; getsockname below reads back
    // which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(addr.sin_port);
    // Started last, when each member serve() reads is already set.
    thread_ = std::thread([this] { serve(); });
  }
  // The join comes before the close because serve() still polls the listener until it sees the
  // flag. Closed first, the descriptor's number could be reused while the thread is using it.
  ~FakeRedis() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  // The names of the commands received, in order.
  std::vector<std::string> commands() {
    // The test's thread reads the list while serve() may be adding to it, so the caller gets a
    // copy made under the lock.
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  // Serves every connection from one thread: commands are small and arrive in one piece.
  void serve() {
    // Slot 0 is the listener for the whole run and each later slot is an accepted connection. The
    // branch on i == 0 and the final closing loop both rely on that.
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    while (!stop_) {
      // The timeout of 20 ms bounds how long an idle thread takes to notice stop_.
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      // Walks from the back, so erasing slot i moves only slots already visited, and the
      // listener's push_back comes last. The test runs before the decrement, so the unsigned index
      // ends after 0 without wrapping inside the body.
      for (std::size_t i = fds.size(); i-- > 0;) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        if (i == 0) {
          fds.push_back({accept(listener_, nullptr, nullptr), POLLIN, 0});
          continue;
        }
        char buf[65536];
        // Zero means the client hung up and a negative result is an error. Both leave the answer
        // empty, so the connection is closed and its slot dropped below.
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        // "*N\r\n$L\r\nNAME\r\n…": the name is the fifth line's start.
        std::string request(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        // For "*1\r\n$4\r\nPING\r\n" the first line break is at 2, the second at 6, and so the
        // name starts at 8. After a failed read the value is meaningless, and it is used only when
        // n > 0.
        auto name_at = request.find("\r\n", request.find("\r\n") + 2) + 2;
        std::optional<std::string> answer;
        bool loading = false;
        if (n > 0) {
          std::string name = request.substr(name_at, request.find("\r\n", name_at) - name_at);
          // Functions are named without the version the server gives them: "FCALL take".
          if (name == "FCALL") {
            // Skips the rest of the FCALL line and the length line after it, which leaves the
            // start of the first argument, the function's name.
            auto fn_at = request.find("\r\n", request.find("\r\n", name_at) + 2) + 2;
            auto fn = request.substr(fn_at, request.find("\r\n", fn_at) - fn_at);
            // The search starts at index 8, passing over an underscore in the first eight
            // characters: "abcdefg_1_take" has its next one at 9 and is cut to "take". With no
            // such underscore, npos + 1 wraps to 0 and the whole name is kept.
            name += " " + fn.substr(fn.find('_', 8) + 1);
          }
          // Neither recorded nor passed to the script, so the command lists the tests compare hold
          // no loading of functions.
          if (name == "FUNCTION") {  // a fake that holds every function already
            loading = true;
            answer = "$7\r\nhushlet\r\n";
          } else {
            // Held only while the name is added. The script runs outside the lock and only on this
            // thread, so what a script counts needs no lock of its own while the test leaves it
            // alone.
            std::lock_guard lock(mu_);
            commands_.push_back(name);
          }
          if (!answer) answer = script_(name);
        }
        // PING and FUNCTION answers go out whole, so connecting is not slowed and the delay falls
        // on the store's actual calls.
        bool drip = drip_every_.count() > 0 && answer && *answer != "+PONG\r\n" && !loading;
        // Checks stop_ before each byte, so the destructor waits for about one pause and not for
        // the rest of the answer. No other connection is served while one drips.
        for (std::size_t sent = 0; drip && sent < answer->size() && !stop_; ++sent) {
          std::this_thread::sleep_for(drip_every_);
          // MSG_NOSIGNAL turns a client that gave up halfway into a failed send. Without it
          // SIGPIPE would end the whole test program.
          if (send(fds[i].fd, answer->data() + sent, 1, MSG_NOSIGNAL) != 1) break;
        }
        // Only an answer sent in one go keeps its connection. A missing answer and a dripped one,
        // complete or cut short, both end in the else branch, which closes it.
        if (answer && !drip) {
          // One send may take only part of a large answer, such as the 3 MB string used further
          // down, so it goes on from where the last one stopped.
          for (std::size_t sent = 0; sent < answer->size();) {
            ssize_t w = send(fds[i].fd, answer->data() + sent, answer->size() - sent, MSG_NOSIGNAL);
            if (w <= 0) break;
            sent += static_cast<std::size_t>(w);
          }
        } else {
          close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    }
    // Starts at 1 because the destructor closes the listener itself.
    for (std::size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
  }

  Script script_;
  std::chrono::milliseconds drip_every_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it on the test's thread while serve() reads it on its own.
  std::atomic<bool> stop_{false};
  // Guards commands_ only.
  std::mutex mu_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

// peek and put succeed on their second sending, while take has to fail after its first. The
// recorded command list is what proves how often each was sent.
TEST(RedisRetryTest, OnlyCommandsThatAreSafeToRepeatAreSentAgainAfterALostAnswer) {
  // Every command but PING loses its first answer: the connection closes before it.
  std::map<std::string, int> seen;
  FakeRedis redis([&](const std::string& command) -> std::optional<std::string> {
    if (command == "PING") return "+PONG\r\n";
    // A command not seen yet counts as 0, so its first sending loses the answer and later ones get
    // past this line.
    if (seen[command]++ == 0) return std::nullopt;
    // An array of the password flag "1" and the time left in milliseconds. 59999 ms must come out
    // as 59 seconds, rounded down, and the flag as has_password true.
    if (command == "FCALL peek") return "*2\r\n$1\r\n1\r\n:59999\r\n";
    if (command == "FCALL put") return ":1\r\n";
    // Only a second take would get this far, and the expected failure below would then turn into a
    // success.
    return "$3\r\n0{}\r\n";
  });
  auto store = RedisStore::connect({.address = {"127.0.0.1", redis.port()}});
  ASSERT_TRUE(store) << store.error();
  auto info = (*store)->peek("AAAAAAAAAAAAAAAAAAAAAA").value();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->has_password);
  EXPECT_EQ(info->expires_in, std::chrono::seconds(59));
  EXPECT_TRUE((*store)->put("AAAAAAAAAAAAAAAAAAAAAA", Note{"{}", false}, std::chrono::seconds(60), ReceiptHash(32, 'h')).value());
  // The note may already be deleted: sending the burning read again could hand it out twice, so it
  // fails.
  EXPECT_FALSE((*store)->take("AAAAAAAAAAAAAAAAAAAAAA"));
  // The single PING belongs to connect: the new connections opened after the lost answers add
  // none.
  EXPECT_EQ(redis.commands(), (std::vector<std::string>{"PING", "FCALL peek", "FCALL peek", "FCALL put",
                                                        "FCALL put", "FCALL take"}));
}

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A create on its own thread: its status, and how long it took.
std::thread create_in_background(int port, int& status, std::chrono::milliseconds& took) {
  // Writes status and took through references, so the caller must keep both alive, and must not
  // read them, until it has joined the thread. A request that gets no HTTP answer leaves -1.
  return std::thread([port, &status, &took] {
    auto began = Steady::now();
    auto res = httplib::Client("127.0.0.1", port).Post("/api/notes", kNewNote, "application/json");
    status = res ? res->status : -1;
    took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - began);
  });
}

// Two ways for Redis to stall: silent, and answering so slowly that bytes keep coming. In both, a
// create must fail with 503 within the call's time limit, and requests that need no Redis must not
// notice.
TEST(RedisDeadlineTest, AFrozenOrDrippingRedisCostsOnlyTheRequestsThatWaitOnIt) {
  {
    SCOPED_TRACE("a Redis stopped with SIGSTOP");
    RedisProcess redis;
    auto store = RedisStore::connect({.address = {"127.0.0.1", redis.port()}});
    ASSERT_TRUE(store) << store.error();
    RunningServer server(**store);
    // The kernel goes on accepting connections and bytes for a stopped process, so calls to it
    // hang where a dead process would refuse them. Only the store's own time limit can end them.
    kill(redis.pid(), SIGSTOP);
    int status[3];
    std::chrono::milliseconds took[3];
    std::vector<std::thread> creates;
    for (int i = 0; i < 3; ++i) creates.push_back(create_in_background(server.port(), status[i], took[i]));
    // Gives the three creates time to reach Redis and be stuck there before the other requests are
    // timed.
    std::this_thread::sleep_for(200ms);
    httplib::Client client("127.0.0.1", server.port());
    // None of these may depend on an answer from Redis, the note's page included, which is served
    // whether or not the note exists.
    for (const char* path : {"/healthz", "/n/AAAAAAAAAAAAAAAAAAAAAA", "/healthz"}) {
      auto began = Steady::now();
      auto res = client.Get(path);
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 200) << path;
      EXPECT_LT(Steady::now() - began, 500ms) << path;
    }
    for (auto& t : creates) t.join();
    // The threads are joined, so the results can be read. The extra second leaves room for HTTP
    // and scheduling on top of the store's limit.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(status[i], 503);
      EXPECT_LT(took[i], RedisStore::kCallTime + 1s);
    }
    // Once Redis runs again the same server has to store a note, so the timed-out calls must leave
    // nothing behind that spoils later ones.
    kill(redis.pid(), SIGCONT);
    EXPECT_EQ(client.Post("/api/notes", kNewNote, "application/json")->status, 201);
  }
  {
    SCOPED_TRACE("a Redis that drips its answers");
    // "+OK\r\n" is 5 bytes at 700 ms each, 3.5 seconds in all. Each byte would restart a timeout
    // that covers a single read, so the limit has to span the whole call.
    FakeRedis redis([](const std::string& command) -> std::optional<std::string> {
      return command == "PING" ? "+PONG\r\n" : "+OK\r\n";
    }, 700ms);
    auto store = RedisStore::connect({.address = {"127.0.0.1", redis.port()}});
    ASSERT_TRUE(store) << store.error();
    RunningServer server(**store);
    int status;
    std::chrono::milliseconds took;
    create_in_background(server.port(), status, took).join();
    EXPECT_EQ(status, 503);
    EXPECT_LT(took, RedisStore::kCallTime + 1s);
    // Stopping waits for no dripping answer past the call's deadline.
    auto create = create_in_background(server.port(), status, took);
    // Lets the create get as far as waiting on Redis, so that stop() meets a call in progress.
    std::this_thread::sleep_for(200ms);
    auto began = Steady::now();
    server.http().stop(0ms);
    EXPECT_LT(Steady::now() - began, RedisStore::kCallTime + 1s);
    // Joined before status and took go out of scope, since the thread writes to both.
    create.join();
  }
}

// Each server has its own store and limiter, so the count they share can only live in Redis. The
// second half races opens of one note across two servers.
TEST(RedisRateLimitTest, TwoServersOnOneRedisCountAClientOnceAndOneOpenWins) {
  RedisProcess redis;
  auto first = RedisStore::connect({.address = {"127.0.0.1", redis.port()}});
  auto second = RedisStore::connect({.address = {"127.0.0.1", redis.port()}});
  ASSERT_TRUE(first && second);
  RedisRateLimiter first_limit(**first, 3), second_limit(**second, 3);
  RunningServer one(**first, {}, &first_limit), two(**second, {}, &second_limit);
  httplib::Client to_one("127.0.0.1", one.port()), to_two("127.0.0.1", two.port());
  std::string id;
  // Two creates go to the first server and one to the second, which together use up the limit of
  // 3. Counted separately, neither server would be at its limit.
  for (auto* client : {&to_one, &to_two, &to_one}) {
    auto res = client->Post("/api/notes", kNewNote, "application/json");
    ASSERT_EQ(res->status, 201);
    id = json::parse(res->body).at("id");
  }
  // The second refusal still says 20 seconds (60 / 3), so a refused request does not lengthen the
  // wait.
  for (auto* client : {&to_two, &to_one}) {
    auto limited = client->Post(("/api/notes/" + id + "/open").c_str());
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 429);
    EXPECT_EQ(limited->get_header_value("Retry-After"), "20");  // as in one process: 3 a minute
  }

  // Opens racing on both servers: one gets the note.
  RunningServer three(**first), four(**second);
  // These two servers have no limiter: one create and eight opens would run into a limit of 3 and
  // hide the race.
  std::string note = json::parse(httplib::Client("127.0.0.1", three.port()).Post("/api/notes", kNewNote, "application/json")->body).at("id");
  std::atomic<int> opened{0}, gone{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    racers.emplace_back([&, i] {
      // Odd racers go to one server and even ones to the other, four each. Whatever is not a 200,
      // a missing answer included, counts as gone.
      auto res = httplib::Client("127.0.0.1", (i % 2 ? three : four).port()).Post(("/api/notes/" + note + "/open").c_str());
      (res && res->status == 200 ? opened : gone)++;
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(gone, 7);
}

// Two creates and the first open use up the limit of 3, so the second open is refused. The refusal
// has to come before the note is deleted.
TEST(RedisRateLimitTest, AnOpenRefusedByTheLimitLeavesTheNote) {
  RedisProcess redis;
  auto store = RedisStore::connect({.address = {"127.0.0.1", redis.port()}});
  ASSERT_TRUE(store) << store.error();
  RedisRateLimiter limit(**store, 3);
  RunningServer server(**store, {}, &limit);
  httplib::Client client("127.0.0.1", server.port());
  std::string ids[2];
  for (auto& id : ids) id = json::parse(client.Post("/api/notes", kNewNote, "application/json")->body).at("id");
  EXPECT_EQ(client.Post(("/api/notes/" + ids[0] + "/open").c_str())->status, 200);
  auto refused = client.Post(("/api/notes/" + ids[1] + "/open").c_str());
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->get_header_value("Retry-After"), "20");
  // This read is answered although the limit is used up, which lets it show that the note is still
  // there.
  EXPECT_EQ(client.Get(("/api/notes/" + ids[1] + "/meta").c_str())->status, 200);
}

// With a limit of 2, the malformed create takes the first place and the good one the second. The
// third is refused and must leave no key behind.
TEST(RedisRateLimitTest, ACreateCountedInItsStoreCallStoresNothingWhenRefused) {
  RedisProcess redis;
  auto store = RedisStore::connect({.address = {"127.0.0.1", redis.port()}});
  ASSERT_TRUE(store) << store.error();
  RedisRateLimiter limit(**store, 2);
  RunningServer server(**store, {}, &limit);
  httplib::Client client("127.0.0.1", server.port());
  // A create that never reaches the store counts all the same.
  EXPECT_EQ(client.Post("/api/notes", "{\"blob\":1}", "application/json")->status, 400);
  EXPECT_EQ(client.Post("/api/notes", kNewNote, "application/json")->status, 201);
  auto refused = client.Post("/api/notes", kNewNote, "application/json");
  EXPECT_EQ(refused->status, 429);
  // Two a minute is one every 30 seconds.
  EXPECT_EQ(refused->get_header_value("Retry-After"), "30");
  // Counts the note keys inside Redis: 1 is the single create answered with 201, so the refused
  // one wrote none.
  EXPECT_EQ(redis.command({"EVAL", "return #redis.call('KEYS', 'hushlet:note:*')", "0"}), "1");
}

TEST(RedisFunctionTest, NotesAreHandedOutByARedisThatLostTheFunctionsOrIsFull) {
  RedisProcess redis;
  auto store = RedisStore::connect({.address = {"127.0.0.1", redis.port()}});
  ASSERT_TRUE(store) << store.error();
  // Far above the handful of requests sent here, so no answer below is a 429.
  RedisRateLimiter limit(**store, 1000);
  RunningServer server(**store, {}, &limit);
  httplib::Client client("127.0.0.1", server.port());
  std::string ids[2];
  for (auto& id : ids) id = json::parse(client.Post("/api/notes", kNewNote, "application/json")->body).at("id");

  // Flushed (or a replica promoted before they reached it): loaded again, and the open runs once.
  redis.command({"FUNCTION", "FLUSH"});
  // A 200 and then a 404 show that the open repeated after loading the functions took the note
  // once and really deleted it.
  EXPECT_EQ(client.Post(("/api/notes/" + ids[0] + "/open").c_str())->status, 200);
  EXPECT_EQ(client.Post(("/api/notes/" + ids[0] + "/open").c_str())->status, 404);

  // At its maxmemory Redis refuses creates, and still hands out notes, which frees it.
  redis.command({"CONFIG", "SET", "maxmemory", "1"});
  // Redis always holds more than the one byte it is now allowed, so a command that may need memory
  // is refused. The client must see a 503 that names the reason.
  auto full = client.Post("/api/notes", kNewNote, "application/json");
  EXPECT_EQ(full->status, 503);
  EXPECT_NE(full->body.find("full"), std::string::npos) << full->body;
  // The second note was stored before the limit was set, and its open must work while Redis is
  // still over it.
  EXPECT_EQ(client.Post(("/api/notes/" + ids[1] + "/open").c_str())->status, 200);
}

// The counterpart of the lost answer above: there nobody knows whether take ran, here the answer
// itself says it did not.
TEST(RedisRetryTest, AReadOnlyAnswerSendsEvenTheBurningReadAgain) {
  // A demoted master refuses writes without running them, so nothing can be served twice.
  std::map<std::string, int> seen;
  FakeRedis redis([&](const std::string& command) -> std::optional<std::string> {
    if (command == "PING") return "+PONG\r\n";
    if (seen[command]++ == 0) return "-READONLY You can't write against a read only replica.\r\n";
    return command == "FCALL put" ? ":1\r\n" : "$3\r\n0{}\r\n";
  });
  auto store = RedisStore::connect({.address = {"127.0.0.1", redis.port()}});
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE((*store)->put("AAAAAAAAAAAAAAAAAAAAAA", Note{"{}", false}, std::chrono::seconds(60), ReceiptHash(32, 'h')).value());
  // The reply "0{}" is the password flag followed by the blob, and take gives back only the blob.
  EXPECT_EQ((*store)->take("AAAAAAAAAAAAAAAAAAAAAA").value(), std::optional<std::string>("{}"));
  EXPECT_EQ(redis.commands(),
            (std::vector<std::string>{"PING", "FCALL put", "FCALL put", "FCALL take", "FCALL take"}));
}

// Depth 2 gives "*1\r\n*1\r\n:1\r\n": an array holding an array holding the number 1.
std::string nested_arrays(int depth) {
  std::string reply;
  for (int i = 0; i < depth; ++i) reply += "*1\r\n";
  return reply + ":1\r\n";
}

// The fake gives the same bad reply to PING, so the refusal already shows when connect checks the
// connection.
TEST(RedisRetryTest, RepliesPastTheBoundsAreRefusedBeforeTheyAreBuilt) {
  struct Case {
    const char* what;
    std::string reply;
    std::string says;
  };
  // The first case sends only a header, so a reader that trusted it would reserve room for two
  // billion elements. In the second, 3000000 bytes are over the bound of 2097152, which is 2 *
  // 1024 * 1024.
  const Case cases[] = {
      {"an array of two billion", "*2000000000\r\n", "cannot be read"},
      {"a 3 MB string", "$3000000\r\n" + std::string(3000000, 'x') + "\r\n", "over 2097152 bytes"},
      {"nesting past hiredis's own limit", nested_arrays(10), "cannot be read"},
      {"not RESP", "hello\r\n", "cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRedis redis([&](const std::string&) -> std::optional<std::string> { return c.reply; });
    auto store = RedisStore::connect({.address = {"127.0.0.1", redis.port()}});
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().find(c.says), std::string::npos) << store.error();
  }
}

TEST(RedisRestartTest, PooledConnectionsSurviveARestartWithoutA503) {
  RedisProcess redis;
  auto store = RedisStore::connect({.address = {"127.0.0.1", redis.port()}});
  ASSERT_TRUE(store) << store.error();
  RunningServer server(**store);
  // Requests at the same time each take a connection, so the pool holds several afterwards.
  {
    // Their answers are not checked, since the six creates are only there to fill the pool.
    std::vector<std::thread> clients;
    for (int i = 0; i < 6; ++i)
      clients.emplace_back([&] { httplib::Client("127.0.0.1", server.port()).Post("/api/notes", kNewNote, "application/json"); });
    for (auto& t : clients) t.join();
  }

  // The store keeps the address it was given, so the restarted Redis has to come back on the same
  // port.
  redis.stop();
  redis.start();
  // Every pooled connection is now closed by the old Redis. Opens come first: a GETDEL is never
  // sent twice, so only checking a connection before use keeps them from failing.
  httplib::Client client("127.0.0.1", server.port());
  // Eight rounds, more than the six clients that filled the pool.
  for (int i = 0; i < 8; ++i) {
    std::string id = new_note_id().value();
    // Written straight into Redis so that no create goes through the server first and renews a
    // connection. The leading 0 marks a note without a password, and the blob follows it.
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
  // The named user may touch only keys and channels starting with "hushlet:", so its case also
  // fails if the store goes outside that prefix.
  RedisProcess redis({"--requirepass", "default-secret", "--user", "notes", "on", ">notes-secret", "~hushlet:*", "&hushlet:*", "+@all"});
  struct Case {
    const char* what;
    RedisCredentials credentials;
    std::string says;  // empty: connects
  };
  // An empty user name logs in as Redis's default user.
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
      // An opened note's receipt keeps its id taken: each case stores its own.
      std::string id = new_note_id().value();
      ASSERT_TRUE((*store)->put(id, Note{"{}", false}, std::chrono::seconds(60), ReceiptHash(32, 'h')).value());
      // Storing and taking a note shows that the login holds for real calls and not just for the
      // connection check.
      EXPECT_EQ((*store)->take(id).value(), "{}");
    } else {
      ASSERT_FALSE(store);
      EXPECT_NE(store.error().find(c.says), std::string::npos) << store.error();
      // Redis's own reason is passed on, but the password that was tried must not appear in it.
      EXPECT_EQ(store.error().find("hunter2"), std::string::npos) << store.error();
    }
  }
}

TEST(RedisAuthTest, TheServerTakesThePasswordFromAFileOrTheEnvironmentOnly) {
  RedisProcess redis({"--requirepass", "file-secret"});
  std::string file = ::testing::TempDir() + "redis-password";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the server reads it.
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

// Needs no Redis: redis_options only turns flags, files and the environment into options or an
// error.
TEST(RedisConfigTest, ReadsAddressesAndCredentialsOrSaysWhatIsWrong) {
  std::string file = ::testing::TempDir() + "redis-password-config";
  // Ends in a Windows line break, and both characters must be gone from the password read back as
  // "from file".
  std::ofstream(file) << "from file\r\n";
  std::string two_lines = ::testing::TempDir() + "redis-password-two-lines";
  std::ofstream(two_lines) << "one\ntwo\n";
  struct Case {
    const char* what;
    RedisFlags flags;
    // Null leaves the variable unset for that case.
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
      {"sentinel password file", {.sentinels = "a:26379", .master = "notes", .sentinel_password_file = file}, nullptr, ""},
      {"sentinel password without sentinels", {.redis = "r:1", .sentinel_password_file = file}, nullptr,
       "goes with --redis-sentinel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set just for the one call and removed right after it, before the assertions. A failing
    // ASSERT returns from the test and would otherwise leave the password set for later tests.
    if (c.env_password) setenv("HUSHLET_REDIS_PASSWORD", c.env_password, 1);
    auto options = redis_options(c.flags);
    unsetenv("HUSHLET_REDIS_PASSWORD");
    if (!c.error.empty()) {
      // Stops the test if the flags were accepted, because error() may be read only when there is
      // no value.
      ASSERT_FALSE(options);
      EXPECT_NE(options.error().find(c.error), std::string::npos) << options.error();
      continue;
    }
    ASSERT_TRUE(options) << options.error();
    if (c.flags.password_file == file) {
      EXPECT_EQ(options->credentials.password, "from file");
    }
    // Each password goes to its own servers only.
    EXPECT_EQ(options->sentinel_credentials.password, c.flags.sentinel_password_file == file ? "from file" : "");
    // A password given for the sentinels must not be used for Redis too.
    if (c.flags.sentinel_password_file == file) {
      EXPECT_EQ(options->credentials.password, "");
    }
    if (c.env_password) {
      EXPECT_EQ(options->credentials.password, c.env_password);
    }
  }
  auto sentinels = redis_options({.sentinels = "a:26379,b:26380", .master = "notes"});
  ASSERT_TRUE(sentinels);
  // The addresses keep the order of the flag, with each port as a number.
  EXPECT_EQ(sentinels->sentinels, (std::vector<RedisAddress>{{"a", 26379}, {"b", 26380}}));
  EXPECT_EQ(sentinels->master_name, "notes");
  std::remove(file.c_str());
  std::remove(two_lines.c_str());
}

}  // namespace
}  // namespace hushlet::noteserver
