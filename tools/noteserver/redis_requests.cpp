// Requests in Redis: two keys in one hash slot, as for notes. The request's own key lives for its
// lifetime and holds "w" while it waits, then the answer (SET … XX KEEPTTL, so an unfetched answer
// goes when the request's lifetime ends); the receipt key holds the state, the token's hash and
// the time of the answer, fetch or cancel. Every change is one function call (redis_functions.cpp)
// that also publishes the id on the receipts channel, so a wait held by another server wakes.
#include <hiredis/hiredis.h>

#include <array>
#include <charconv>

#include "receipt.h"
#include "redis_functions.h"
#include "redis_store.h"

namespace hushlet::noteserver {
namespace {

constexpr std::size_t kHashBytes = 32;
const std::string kKeptSeconds = std::to_string(std::chrono::seconds(kReceiptKept).count());

struct RequestRecord {
  std::string_view hash;
  Receipt receipt;
};

// A record and its request key's PTTL; nullopt when damaged. A waiting or answered record whose
// request key is gone is a request that expired.
std::optional<RequestRecord> parse_record(std::string_view record, long long request_pttl_ms) {
  if (record.size() < 1 + kHashBytes) return std::nullopt;
  RequestRecord r{record.substr(1, kHashBytes), {}};
  auto at = record.substr(1 + kHashBytes);
  long long seconds = 0;
  if (record[0] != 'w') {
    auto [end, ec] = std::from_chars(at.data(), at.data() + at.size(), seconds);
    if (ec != std::errc{} || end != at.data() + at.size()) return std::nullopt;
  }
  bool live = request_pttl_ms >= 0;
  switch (record[0]) {
    case 'w':
      if (live) r.receipt = {Receipt::State::waiting, std::chrono::seconds(request_pttl_ms / 1000), {}};
      else r.receipt.state = Receipt::State::expired;
      return r;
    case 'a':
      if (live) r.receipt = {Receipt::State::answered, {}, std::chrono::system_clock::time_point(std::chrono::seconds(seconds))};
      else r.receipt.state = Receipt::State::expired;
      return r;
    case 'f': r.receipt.state = Receipt::State::fetched; return r;
    case 'c': r.receipt.state = Receipt::State::cancelled; return r;
  }
  return std::nullopt;
}

}  // namespace

std::string RedisStore::request_key(std::string_view id) { return "hushlet:request:" + std::string(id); }

std::string RedisStore::request_receipt_key(std::string_view id) {
  return "hushlet:request-receipt:{" + request_key(id) + "}";
}

Result<bool> RedisStore::put_request(const std::string& id, std::chrono::seconds ttl, const ReceiptHash& receipt) {
  auto k = request_key(id);
  auto rk = request_receipt_key(id);
  auto secs = std::to_string(ttl.count());
  auto receipt_secs = std::to_string((ttl + kReceiptKept).count());
  std::array<std::string_view, 8> args{"FCALL", redis_functions().put_request, "2", k, rk, receipt, secs, receipt_secs};
  // As a note's store: sent again, it finds the first copy and the caller draws another id.
  auto reply = command(args, Retry::once, Confirm::replica);
  if (!reply) return fail(reply.error());
  if ((*reply)->type == REDIS_REPLY_INTEGER) return (*reply)->integer == 1;
  return fail("Redis gave an unexpected answer to the request store call");
}

Result<RedisReply> RedisStore::change_request(const std::string& function, const std::string& id, std::string_view extra) {
  auto k = request_key(id);
  auto rk = request_receipt_key(id);
  auto now = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options_.wall_clock().time_since_epoch()).count());
  std::vector<std::string_view> args{"FCALL", function, "2", k, rk, now, kKeptSeconds, kChangesChannel, id};
  if (!extra.empty()) args.push_back(extra);
  // Never sent twice: a resent answer would find its own first copy and say "answered before", a
  // resent fetch find the answer gone with the lost reply.
  return command(args, Retry::never, Confirm::replica);
}

Result<AnswerOutcome> RedisStore::answer_request(const std::string& id, const std::string& answer) {
  auto reply = change_request(redis_functions().answer_request, id, answer);
  if (!reply) return fail(reply.error());
  if ((*reply)->type != REDIS_REPLY_INTEGER) return fail("Redis gave an unexpected answer to the answer call");
  switch ((*reply)->integer) {
    case 2: return AnswerOutcome::stored;
    case 1: return AnswerOutcome::already_answered;
    default: return AnswerOutcome::gone;
  }
}

Result<std::optional<Receipt>> RedisStore::request_receipt(const std::string& id, const ReceiptHash& receipt) {
  auto k = request_key(id);
  auto rk = request_receipt_key(id);
  std::array<std::string_view, 5> args{"FCALL", redis_functions().read_request, "2", k, rk};
  auto reply = command(args, Retry::once, Confirm::no);
  if (!reply) return fail(reply.error());
  const redisReply& r = **reply;
  if (r.type == REDIS_REPLY_NIL) return std::optional<Receipt>{};
  std::optional<RequestRecord> record;
  if (r.type == REDIS_REPLY_ARRAY && r.elements == 2 && r.element[1]->type == REDIS_REPLY_INTEGER)
    if (auto text = reply_text(*r.element[0])) record = parse_record(*text, r.element[1]->integer);
  if (!record) return fail("Redis holds a damaged request receipt");
  // Compared here: Lua's string comparison is not constant-time.
  if (!same_receipt(record->hash, receipt)) return std::optional<Receipt>{};
  return std::optional<Receipt>{record->receipt};
}

Result<std::optional<FetchOutcome>> RedisStore::fetch_answer(const std::string& id, const ReceiptHash& receipt) {
  // The token first, for the same reason; a record's hash never changes.
  auto known = request_receipt(id, receipt);
  if (!known) return fail(known.error());
  if (!*known) return std::optional<FetchOutcome>{};
  auto reply = change_request(redis_functions().fetch_answer, id);
  if (!reply) return fail(reply.error());
  const redisReply& r = **reply;
  if (r.type == REDIS_REPLY_NIL) return std::optional<FetchOutcome>{};  // forgotten meanwhile
  if (r.type == REDIS_REPLY_ARRAY && r.elements == 2) {
    if (auto answer = reply_text(*r.element[1]))
      return std::optional<FetchOutcome>{FetchOutcome{std::string(*answer), {Receipt::State::fetched}}};
    if (auto text = reply_text(*r.element[0]); text && r.element[1]->type == REDIS_REPLY_INTEGER)
      if (auto record = parse_record(*text, r.element[1]->integer))
        return std::optional<FetchOutcome>{FetchOutcome{std::nullopt, record->receipt}};
  }
  return fail("Redis gave an unexpected answer to the fetch");
}

Result<std::optional<BurnOutcome>> RedisStore::cancel_request(const std::string& id, const ReceiptHash& receipt) {
  auto known = request_receipt(id, receipt);
  if (!known) return fail(known.error());
  if (!*known) return std::optional<BurnOutcome>{};
  auto reply = change_request(redis_functions().cancel_request, id);
  if (!reply) return fail(reply.error());
  const redisReply& r = **reply;
  if (r.type == REDIS_REPLY_NIL) return std::optional<BurnOutcome>{};
  std::optional<RequestRecord> record;
  if (r.type == REDIS_REPLY_ARRAY && r.elements == 3 && r.element[1]->type == REDIS_REPLY_INTEGER &&
      r.element[2]->type == REDIS_REPLY_INTEGER)
    if (auto text = reply_text(*r.element[0])) record = parse_record(*text, r.element[1]->integer);
  if (!record) return fail("Redis gave an unexpected answer to the cancel");
  return std::optional<BurnOutcome>{BurnOutcome{r.element[2]->integer == 1, record->receipt}};
}

}  // namespace hushlet::noteserver
