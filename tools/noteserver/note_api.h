#pragma once
// The notes API, the requests API (request_api.h), the pages and the health checks: every route
// the public listener answers.
#include <cstddef>

#include "http_exchange.h"
#include "metrics.h"
#include "new_note.h"
#include "note_store.h"
#include "rate_limiter.h"
#include "pages.h"
#include "readiness.h"
#include "receipt_waits.h"
#include "request_api.h"

namespace hushlet::noteserver {

// The largest legal note (100000 UTF-16 units, at most 3 UTF-8 bytes each) seals to about 400 KB
// of base64url; 1 MiB leaves room for that and the envelope's other members.
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
// /meta and receipt reads get this many times the rate limit, in a budget of their own: the reader
// page asks /meta on every load and retry, a little more often than anything is opened.
inline constexpr unsigned kReadsPerLimitedRequest = 4;

class NoteApi final : public RequestHandler {
 public:
  // Everything given must outlive the API; without a limiter creates, opens, burns and waits are
  // not limited, and without `read_limiter` neither are /meta and the receipt read (a budget of
  // their own: the reader page asks /meta before every open, and retries).
  NoteApi(NoteStore& store, const Pages& pages, Metrics& metrics, RateLimiter* limiter = nullptr,
          WaitOptions waits = {}, RateLimiter* read_limiter = nullptr)
      : store_(store),
        pages_(pages),
        metrics_(metrics),
        limiter_(limiter),
        read_limiter_(read_limiter),
        waits_(store, metrics, waits),
        requests_(store, metrics),
        readiness_(store) {}

  std::string_view route(std::string_view method, std::string_view path) const override;
  bool waits(std::string_view route) const override;
  std::size_t max_body(std::string_view route) const override;
  // The rate limit on creates, opens, burns and receipt waits (and their kin for requests), from
  // the headers alone.
  std::optional<HttpResponse> admit(const HttpRequest& request) override;
  // A small create, where the limiter is kept beside the store: counted in the store's call.
  bool admits_late(std::string_view route, std::size_t length) const override;
  HttpResponse handle(const HttpRequest& request) override;
  void release_held() override { waits_.release_all(); }

 private:
  HttpResponse create(const HttpRequest& request);
  // Whether a create of this many bytes takes its token with its put (admits_late).
  bool counts_create_with_put(std::size_t length) const;
  HttpResponse meta(std::string_view id);
  // Counted against `client` here rather than in admit().
  HttpResponse open(std::string_view id, std::string_view client);
  HttpResponse receipt(std::string_view id, std::string_view authorization);
  HttpResponse burn(std::string_view id, std::string_view authorization);
  HttpResponse wait(const HttpRequest& request);
  HttpResponse ready();
  HttpResponse file(const Pages::File* file) const;
  HttpResponse unavailable(const std::string& why);
  HttpResponse rate_limited(long long retry_after);

  NoteStore& store_;
  const Pages& pages_;
  Metrics& metrics_;
  RateLimiter* limiter_;
  RateLimiter* read_limiter_;
  ReceiptWaits waits_;
  RequestApi requests_;
  Readiness readiness_;
};

}  // namespace hushlet::noteserver
