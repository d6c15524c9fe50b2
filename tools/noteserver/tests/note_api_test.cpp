// What the server refuses, and the headers every answer carries.
#include "note_api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "memory_store.h"
#include "support.h"

namespace hushlet::noteserver {
namespace {

using nlohmann::json;

// Exercises the note server's HTTP surface over an in-memory store: statuses, JSON error texts,
// response headers, and that refused requests leave the store empty. The fixture puts a running
// server over a fresh store and points a client at its port. Requests are mostly assembled from
// one valid envelope, with the lifetime spliced in; the oversize case uses a raw socket so that
// the body can be withheld. The page-table test skips the network and calls the API object
// directly, comparing two instances that share one store.
const std::string kBlob = R"({"v":1,"alg":"A256GCM","ciphertext":"AAAAAAAAAAAAAAAAAAAAAA","iv":"AAAAAAAAAAAAAAAA","hasPassword":false,"kdf":null,"wrappedKey":null})";

// The lifetime is spliced in as raw JSON text, not as a number, so a caller can send a string
// ("\"300\""), a fraction, or a value no C++ integer type here could hold.
std::string body(const std::string& ttl) { return R"({"blob":)" + kBlob + R"(,"ttlSeconds":)" + ttl + "}"; }

// About 200 KB: well inside the size limit, far past any stack a recursive walk could use.
std::string nested_body(int depth) {
  // Brackets are balanced, so the document is valid JSON and its depth is the only thing to
  // refuse.
  return R"({"blob":{"hasPassword":false,"x":)" + std::string(depth, '[') + std::string(depth, ']') +
         R"(},"ttlSeconds":300})";
}

class NoteApiTest : public ::testing::Test {
 protected:
  // Declaration order matters: server_ is built from store_, and client_ from the port server_
  // got. Destruction runs in reverse, so the server is gone before its store.
  MemoryStore store_;
  testing::RunningServer server_{store_};
  httplib::Client client_{"127.0.0.1", server_.port()};
};

TEST_F(NoteApiTest, RefusesMalformedNotesWithAJsonReason) {
  struct Case {
    const char* what;
    std::string content_type;
    std::string body;
    int status;
    std::string error;
  };
  // Each lifetime bound is probed one step outside: 59 and 604801 (a week is 7 * 86400 = 604800).
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, so it fails as a
  // number, while -300 is a whole number and fails on the range.
  const Case cases[] = {
      {"not JSON", "application/json", "{\"blob\":", 400, "Request body is not valid JSON"},
      {"an array", "application/json", "[" + kBlob + "]", 400, "Request body must be a JSON object"},
      {"nested 100000 deep", "application/json", nested_body(100000), 400,
       "Request body is nested deeper than 32 levels"},
      {"no blob", "application/json", R"({"ttlSeconds":300})", 400, "\"blob\" must be a JSON object"},
      {"blob a string", "application/json", R"({"blob":"x","ttlSeconds":300})", 400, "\"blob\" must be a JSON object"},
      {"no hasPassword", "application/json", R"({"blob":{"v":1},"ttlSeconds":300})", 400,
       "\"blob\" must hold \"hasPassword\": true or false"},
      {"no ttl", "application/json", R"({"blob":)" + kBlob + "}", 400, "\"ttlSeconds\" must be a whole number of seconds"},
      {"ttl a string", "application/json", body("\"300\""), 400, "\"ttlSeconds\" must be a whole number of seconds"},
      {"ttl fractional", "application/json", body("300.5"), 400, "\"ttlSeconds\" must be a whole number of seconds"},
      {"ttl past 64 bits", "application/json", body("18446744073709551616"), 400,
       "\"ttlSeconds\" must be a whole number of seconds"},
      {"ttl zero", "application/json", body("0"), 400, "\"ttlSeconds\" must be between 60 and 604800"},
      {"ttl negative", "application/json", body("-300"), 400, "\"ttlSeconds\" must be between 60 and 604800"},
      {"ttl under a minute", "application/json", body("59"), 400, "\"ttlSeconds\" must be between 60 and 604800"},
      {"ttl over a week", "application/json", body("604801"), 400, "\"ttlSeconds\" must be between 60 and 604800"},
      {"form post", "application/x-www-form-urlencoded", body("300"), 415, "Content-Type must be application/json"},
      {"text post", "text/plain", body("300"), 415, "Content-Type must be application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = client_.Post("/api/notes", c.body, c.content_type.c_str());
    // A request that got no HTTP answer yields an empty result, so this must stop the test before
    // res is dereferenced.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    // With exceptions off, a reply that isn't JSON parses to a discarded value, which equals
    // nothing and fails the check instead of throwing. The extra parentheses keep the macro from
    // splitting the braces at their comma.
    EXPECT_EQ(json::parse(res->body, nullptr, false), (json{{"error", c.error}}));
  }
  EXPECT_EQ(store_.size(), 0u);
}

TEST_F(NoteApiTest, AcceptsTheLifetimeBoundsAndEveryLegalNoteSize) {
  for (std::string ttl : {"60", "300", "86400", "604800"}) {
    // The charset parameter is deliberate: the media type must be accepted with parameters after
    // it, not just as an exact string.
    auto res = client_.Post("/api/notes", body(ttl), "application/json; charset=utf-8");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 201) << ttl << ": " << res->body;
  }
  // 100000 UTF-16 units of 3-byte characters: 300000 bytes plus the tag, in base64url.
  json largest = json::parse(kBlob);
  // Unpadded base64url needs 4 characters per 3 bytes, rounded up: (300016 * 4 + 2) / 3 = 400022.
  // The body limit has to leave room for this plus the rest of the envelope.
  largest["ciphertext"] = std::string((300016 * 4 + 2) / 3, 'A');
  auto res = client_.Post("/api/notes", json{{"blob", largest}, {"ttlSeconds", 300}}.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
}

TEST_F(NoteApiTest, OversizedBodiesAre413BeforeBeingRead) {
  // Only the headers are sent: the answer must come without waiting for the body.
  testing::RawClient raw(server_.port());
  // The announced length is one byte over the limit, yet a single "{" follows. A server that tried
  // to read the body first would sit waiting for bytes that never come.
  raw.send("POST /api/notes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n{");
  std::string reply = raw.reply();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply;
  // The JSON starts four characters past the start of the blank line that ends the headers.
  EXPECT_EQ(json::parse(reply.substr(reply.find("\r\n\r\n") + 4), nullptr, false),
            (json{{"error", "Request body is larger than " + std::to_string(kMaxBodyBytes) + " bytes"}}));
  EXPECT_EQ(store_.size(), 0u);
}

TEST_F(NoteApiTest, RefusesChunkedBodiesBeforeReadingThem) {
  // Twice the limit, sent without a length: it must not be read, and nothing may be stored.
  auto res = client_.Post(
      "/api/notes",
      [](size_t offset, httplib::DataSink& sink) {
        // A content provider given without a length makes httplib send the body chunked. The
        // offset counts what has been sent, so 64 KiB pieces go out until twice the limit is
        // reached.
        std::string chunk(64 * 1024, ' ');
        if (offset < 2 * kMaxBodyBytes) return sink.write(chunk.data(), chunk.size());
        sink.done();
        return true;
      },
      "application/json");
  if (res) {  // the server may close before the client has sent everything
    EXPECT_EQ(res->status, 411);
    EXPECT_EQ(json::parse(res->body, nullptr, false), (json{{"error", "Send the request body with a Content-Length"}}));
  }
  // This is the one check that holds whether or not the client got to see an answer.
  EXPECT_EQ(store_.size(), 0u);
}

TEST_F(NoteApiTest, ASecondServerCannotShareThePort) {
  MemoryStore other_store;
  Metrics metrics;
  NoteApi api(other_store, testing::pages(), metrics);
  HttpServerOptions same;
  same.port = server_.port();
  // The second API has its own store and metrics, so the port is all the two share. Where
  // SO_REUSEPORT exists, two listeners that both ask for it can bind one port and split the
  // connections, which would scatter notes over separate stores.
  EXPECT_FALSE(HttpServer::start(api, same));
}

TEST_F(NoteApiTest, EveryAnswerCarriesTheSecurityHeaders) {
  std::string script = "/assets/";
  {
    auto page = client_.Get("/n/AAAAAAAAAAAAAAAAAAAAAA");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    auto at = page->body.find("/assets/");
    ASSERT_NE(at, std::string::npos);
    // Cuts the asset's path out of its quoted attribute, from "/assets/" up to the closing quote.
    // Reading it from the page keeps the test independent of the asset's actual file name.
    script = page->body.substr(at, page->body.find('"', at) - at);
  }
  struct Case {
    const char* method;
    std::string path;
    int status;
  };
  const Case cases[] = {
      {"GET", "/n/anything", 200},
      {"HEAD", "/n/anything", 200},
      {"GET", "/", 200},
      {"GET", script, 200},
      {"POST", "/api/notes", 201},
      {"POST", "/api/notes/AAAAAAAAAAAAAAAAAAAAAA/open", 404},
      {"GET", "/nowhere", 404},
      {"GET", "/assets/missing.js", 404},
      {"DELETE", "/api/notes", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Any method other than GET, HEAD and POST falls through to DELETE, so a new kind of row needs
    // its own branch here.
    httplib::Result res = std::string(c.method) == "GET"    ? client_.Get(c.path.c_str())
                          : std::string(c.method) == "HEAD" ? client_.Head(c.path.c_str())
                          // An open takes no body.
                          : std::string(c.method) == "POST" ? client_.Post(c.path.c_str(), c.path.ends_with("/open") ? "" : body("300"), "application/json")
                                                            : client_.Delete(c.path.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), kContentSecurityPolicy);
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    if (c.status >= 400) {
      // A discarded parse result contains nothing, so a plain-text error page fails here too.
      EXPECT_TRUE(json::parse(res->body, nullptr, false).contains("error")) << res->body;
    }
  }
}

// Each page of the table at its path, GET and HEAD only; with the sharing pages off, `/` says how
// notes are made here instead, and the reader and the API stay as they were.
TEST(PagesTest, ShowEachPageAndTheSwitchTurnsOnlyTheSharingPageOff) {
  MemoryStore store;
  Metrics metrics;
  auto off = Pages::load(hushlet::pages::assets(), false);
  ASSERT_TRUE(off) << off.error();
  NoteApi on_api(store, testing::pages(), metrics);
  NoteApi off_api(store, *off, metrics);
  auto get = [](NoteApi& api, std::string_view method, std::string_view path) {
    HttpRequest request;
    request.method = method;
    request.path = path;
    auto res = api.handle(request);
    // The content is copied into a string because res ends with this call.
    return std::pair{res.status, std::string(res.content())};
  };
  // The route is a label, not the path: note pages share "/n/{id}" whatever their id, and refused
  // requests share "unmatched", even a POST to a path that exists for GET.
  const struct {
    std::string_view method, path;
    NoteApi* api;
    int status;
    std::string_view route, shows;
  } cases[] = {
      {"GET", "/", &on_api, 200, "/", "Turn on JavaScript to share a secret"},
      {"HEAD", "/", &on_api, 200, "/", "Turn on JavaScript to share a secret"},
      {"GET", "/", &off_api, 200, "/", "Notes on this server are made with the Hushlet app"},
      {"GET", "/n/AAAAAAAAAAAAAAAAAAAAAA", &on_api, 200, "/n/{id}", "Turn on JavaScript to read this note"},
      {"GET", "/n/AAAAAAAAAAAAAAAAAAAAAA", &off_api, 200, "/n/{id}", "Turn on JavaScript to read this note"},
      {"POST", "/", &on_api, 404, "unmatched", "Not found"},
      {"GET", "/n/", &on_api, 404, "unmatched", "Not found"},
      {"GET", "/n/a/b", &on_api, 404, "unmatched", "Not found"},
      {"GET", "/share/index.html", &on_api, 404, "unmatched", "Not found"},
      {"GET", "/index.html", &on_api, 404, "unmatched", "Not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path) + (c.api == &off_api ? " (off)" : ""));
    auto [status, content] = get(*c.api, c.method, c.path);
    EXPECT_EQ(status, c.status);
    // The HEAD row expects the page text as well: handle() returns the content for HEAD just as
    // for GET.
    EXPECT_NE(content.find(c.shows), std::string::npos) << content.substr(0, 200);
    EXPECT_EQ(c.api->route(c.method, c.path), c.route);
  }
  // The API answers alike either way.
  EXPECT_EQ(get(off_api, "GET", "/api/notes/AAAAAAAAAAAAAAAAAAAAAA/meta").first, 404);
  EXPECT_EQ(get(off_api, "GET", "/healthz").first, 200);
}

}  // namespace
}  // namespace hushlet::noteserver
