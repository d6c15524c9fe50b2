#include "core/upload.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/build_config.h"
#include "core/curl_handles.h"
#include "core/json_limits.h"

namespace hushlet {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}


struct Address {
  CurlPtr<CURLU> url;
  std::string scheme;
};

// Parses the address the way a strict URL parser would: no guessed scheme, a host required, and
// only the two schemes the note server speaks.
Result<Address> parse_address(const std::string& url) {
  CurlPtr<CURLU> u(curl_url());
  if (!u) return fail("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return fail("builder error for url (" + url + "): " + curl_url_strerror(rc));
  char* scheme = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  std::string s = scheme ? scheme : "";
  curl_free(scheme);
  if (s != "http" && s != "https") return fail("builder error for url (" + url + "): URL scheme is not allowed");
  char* host = nullptr;
  const CURLUcode hrc = curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  const bool has_host = hrc == CURLUE_OK && host && *host;
  curl_free(host);
  if (!has_host) return fail("builder error for url (" + url + "): URL has no host");
  return Address{std::move(u), std::move(s)};
}

// libcurl reads only the lower-case http_proxy: in a CGI program HTTP_PROXY can come from a
// request header. Outside CGI the upper-case name is as good as the lower-case one.
void honour_upper_case_http_proxy(CURL* h, const std::string& scheme) {
  if (scheme != "http" || std::getenv("http_proxy") || std::getenv("REQUEST_METHOD")) return;
  if (const char* proxy = std::getenv("HTTP_PROXY"); proxy && *proxy) curl_easy_setopt(h, CURLOPT_PROXY, proxy);
}

// Everything the callbacks learn about the exchange.
struct Exchange {
  CURL* handle = nullptr;
  long final_status = 0;  // status of the last response whose headers ended (0: none yet)
  std::string body;       // body of a 2xx final response; other bodies are not kept
  bool too_large = false; // the 2xx body went past kMaxAnswerBytes and the transfer was stopped
  std::string location;   // the current response's Location header
  bool downgrade = false; // a redirect from https to http was refused
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (starts_with_nocase(line, "http/")) ex->location.clear();  // a new response begins
  if (starts_with_nocase(line, "location:")) ex->location = trim(line.substr(9));
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) ex->final_status = status;
    // Checked on every hop, before libcurl follows it.
    char* current = nullptr;
    curl_easy_getinfo(ex->handle, CURLINFO_EFFECTIVE_URL, &current);
    if (status >= 300 && status <= 399 && !ex->location.empty() && current &&
        !redirect_allowed(current, ex->location)) {
      ex->downgrade = true;
      return 0;  // stops the transfer
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  long status = 0;
  curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status <= 299) {
    if (ex->body.size() + size * count > kMaxAnswerBytes) {
      ex->too_large = true;
      return CURL_WRITEFUNC_ERROR;  // stops the transfer
    }
    ex->body.append(data, size * count);
  }
  return size * count;
}

std::string curl_description(CURLcode rc, const char* errbuf) {
  return *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
}

// At most kMaxDescriptionBytes of a description the server may have chosen, cut on a character boundary.
std::string bounded(std::string text) {
  if (text.size() <= kMaxDescriptionBytes) return text;
  std::size_t end = kMaxDescriptionBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "…";
}

constexpr std::size_t kMaxAnswerLevels = 32;

// The server a redirected upload ended on, as its receipts are asked for: "{base}" when the answer
// came from a "{base}/api/notes" with no query, else its origin alone and no receipt routes to ask.
// Never a user name or password: the address is written to the sent list.
struct FinalServer {
  std::string base;
  bool notes_route = false;
};

std::optional<FinalServer> final_server(const char* address) {
  CurlPtr<CURLU> u(curl_url());
  if (!u || !address || curl_url_set(u.get(), CURLUPART_URL, address, 0) != CURLUE_OK) return std::nullopt;
  auto part = [&u](CURLUPart which) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &text, 0) == CURLUE_OK && text) out = text;
    curl_free(text);
    return out;
  };
  std::string origin = part(CURLUPART_SCHEME) + "://" + part(CURLUPART_HOST);
  if (auto port = part(CURLUPART_PORT); !port.empty()) origin += ":" + port;
  constexpr std::string_view kRoute = "/api/notes";
  const std::string path = part(CURLUPART_PATH);
  if (!path.ends_with(kRoute) || !part(CURLUPART_QUERY).empty()) return FinalServer{std::move(origin), false};
  return FinalServer{origin + path.substr(0, path.size() - kRoute.size()), true};
}

}  // namespace

// Read afresh on every call so a changed environment applies to the next upload.
std::string note_server_base() {
  const char* env = std::getenv("HUSHLET_API_BASE");
  if (env && is_valid_utf8(env)) return env;
  return build::kNoteServer;
}

std::string without_userinfo(std::string_view base) {
  const auto scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos) return std::string(base);
  const auto host_at = scheme_end + 3;
  const auto authority = base.substr(host_at, base.find_first_of("/?#", host_at) - host_at);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(base);
  return std::string(base.substr(0, host_at)) + std::string(base.substr(host_at + at + 1));
}

std::string with_current_userinfo(const std::string& recorded) {
  std::string current = note_server_base();
  return current != recorded && without_userinfo(current) == recorded ? current : recorded;
}

Result<CreatedNote> upload_note(const nlohmann::json& blob, std::uint64_t ttl_seconds) {
  return upload_note(blob, ttl_seconds, UploadLimits{});
}

Result<CreatedNote> upload_note(const nlohmann::json& blob, std::uint64_t ttl_seconds, const UploadLimits& limits) {
  // nlohmann's object is a std::map, so every level comes out in ascending byte order of keys.
  std::string body;
  try {
    body = nlohmann::json{{"blob", blob}, {"ttlSeconds", ttl_seconds}}.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("Network error: builder error: ") + e.what());
  }

  const std::string base = note_server_base();
  const std::string url = base + "/api/notes";
  auto address = parse_address(url);
  if (!address) return fail("Network error: " + address.error());

  init_curl_once();
  CurlPtr<CURL> curl(curl_easy_init());
  if (!curl) return fail("Network error: could not create the HTTP client");
  CURL* h = curl.get();

  // Explicit accept and content-type; an empty "Expect:" stops libcurl's 100-continue dance.
  curl_slist* raw = nullptr;
  for (const char* line : {"content-type: application/json", "accept: */*", "Expect:"}) {
    curl_slist* next = curl_slist_append(raw, line);
    if (!next) {
      curl_slist_free_all(raw);
      return fail("Network error: out of memory");
    }
    raw = next;
  }
  CurlPtr<curl_slist> headers(raw);

  char errbuf[CURL_ERROR_SIZE] = {};
  Exchange ex;
  ex.handle = h;
  const long stall_seconds = std::max<long>(1, static_cast<long>((limits.stall.count() + 999) / 1000));

  curl_easy_setopt(h, CURLOPT_CURLU, address->url.get());
  honour_upper_case_http_proxy(h, address->scheme);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // An https upload never continues over plain http (each hop is checked too, for chains).
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, address->scheme == "https" ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // Redirects as a browser-like client follows them: 301/302/303 turn the POST into a GET
  // (libcurl's default), 307/308 repeat it.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  // Uploads run on worker threads: no SIGALRM-based resolver time-outs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Only the server's own heads count, not a proxy's answer to CONNECT.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

  const CURLcode rc = curl_easy_perform(h);
  const bool answered = ex.final_status != 0 && rc != CURLE_TOO_MANY_REDIRECTS;
  const bool success_status = ex.final_status >= 200 && ex.final_status <= 299;
  if (ex.downgrade)
    return fail("Network error: error following redirect for url (" + without_userinfo(url) +
                "): refusing to leave https for http");
  if (rc != CURLE_OK) {
    // A failure after a complete 2xx head is a body that could not be read.
    if (answered && success_status && ex.too_large)
      return fail("Unexpected server response: the body is larger than " + std::to_string(kMaxAnswerBytes) + " bytes");
    if (answered && success_status) return fail("Unexpected server response: " + bounded(curl_description(rc, errbuf)));
    if (answered && (ex.final_status < 300 || ex.final_status > 399))
      return fail("Upload failed (" + std::to_string(ex.final_status) + ")");
    return fail("Network error: error sending request for url (" + without_userinfo(url) + "): " +
                curl_description(rc, errbuf));
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return fail("Upload failed (" + std::to_string(status) + ")");

  auto created = created_note_from_answer(ex.body);
  if (!created) return created;
  created->base = without_userinfo(base);
  // Redirected: the server that answered stored the note and made its receipt, so it alone is
  // asked about it (over https, or http to this machine, as any receipt). The first server never
  // saw the token.
  long redirects = 0;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
  if (redirects > 0) {
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    auto final = final_server(effective);
    if (final) created->base = std::move(final->base);
    if (!final || !final->notes_route) created->receipt.reset();
  }
  return created;
}

bool redirect_allowed(std::string_view from, std::string_view location) {
  CurlPtr<CURLU> u(curl_url());
  // What does not parse is left to libcurl, which then fails the exchange itself.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(from).c_str(), 0) != CURLUE_OK) return true;
  const auto scheme = [&u]() {
    char* part = nullptr;
    curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0);
    std::string s = part ? part : "";
    curl_free(part);
    return s;
  };
  const std::string before = scheme();
  // Resolved against the current address, as libcurl does: a relative location keeps its scheme.
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK) return true;
  return before != "https" || scheme() == "https";
}

Result<CreatedNote> created_note_from_answer(std::string_view body) {
  // Every decoding failure (syntax, a number out of range, too large or deep) is the server's fault.
  auto reply = parse_bounded(body, kMaxAnswerBytes, kMaxAnswerLevels);
  if (!reply) return fail("Unexpected server response: error decoding response body: " + bounded(reply.error()));
  if (!reply->is_object()) return fail("Server response missing note id");
  const auto id = reply->find("id");
  if (id == reply->end() || !id->is_string()) return fail("Server response missing note id");
  CreatedNote note{id->get<std::string>(), std::nullopt, ""};
  if (auto receipt = reply->find("receipt"); receipt != reply->end() && receipt->is_string())
    note.receipt = receipt->get<std::string>();
  return note;
}

}  // namespace hushlet
