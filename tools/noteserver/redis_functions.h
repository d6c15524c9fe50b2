#pragma once
// The server's Lua, as one Redis function library: loaded once per Redis (FUNCTION LOAD) and then
// called by name (FCALL), so a request sends a name and its arguments rather than a script. The
// names carry a digest of the code, so servers of different versions sharing one Redis each call
// their own.
#include <string>
#include <string_view>

#include "redis_connection.h"

namespace hushlet::noteserver {

struct RedisFunctions {
  std::string library;  // the FUNCTION LOAD argument
  // Keys: note, receipt[, rate]. Args: stored value, seconds, receipt hash, receipt seconds[, per
  // minute]. 1 stored, 0 taken, or (with a rate key) {milliseconds until the client's next token}.
  std::string put;
  // Keys: note. The password flag byte and the PTTL.
  std::string peek;
  // Keys: note, receipt, watch mark[, rate]. Args: now, receipt seconds, channel, id[, per minute].
  // The stored value, nil when gone, or (with a rate key) the milliseconds until the client's next
  // token. Publishes the id when the note was watched.
  std::string take;
  // Keys: note, receipt. The record and the note's PTTL, nil without a record.
  std::string read_receipt;
  // Keys: note, receipt, watch mark. Args: the mark's seconds. As read_receipt, and a waiting note
  // is marked watched.
  std::string watch;
  // Keys: note, receipt, watch mark. Args as take's first four. The record after it, the PTTL, 1 when burned now.
  std::string burn;
  // Keys: rate. Args: per minute. -1 when allowed, else the milliseconds until a token.
  std::string take_token;
  // Requests (redis_requests.cpp); keys: request, request receipt. Args: receipt hash, seconds,
  // receipt seconds. 1 stored, 0 taken.
  std::string put_request;
  // Args: now, receipt seconds, channel, id, answer. 2 stored, 1 answered before, 0 gone.
  std::string answer_request;
  // The record and the request's PTTL, nil without a record.
  std::string read_request;
  // Args as answer's first four. The record and the answer, or the record and the PTTL.
  std::string fetch_answer;
  // Args as answer's first four. The record after it, the PTTL, 1 when cancelled now.
  std::string cancel_request;
};

const RedisFunctions& redis_functions();

// Whether Redis answered that the function does not exist there: a Redis that restarted empty, a
// replica promoted before the library reached it, or a FUNCTION FLUSH. The call did not run.
bool is_missing_function(const redisReply& reply);

// Loads the library on this connection; one loaded already (by another server) counts as loaded.
Result<void> load_redis_functions(RedisConnection& connection);

}  // namespace hushlet::noteserver
