#pragma once
// The bookkeeping that every JSON-RPC client of an agent program shares: one
// record per request written and not yet answered, and what its answer is.
// The reader thread delivers an answer by offering it to the record's queue,
// which has room for exactly one value, so delivery never blocks the reader;
// a requester that gave up simply never takes it.

#include <memory>
#include <string>

#include "base/chan.h"
#include "base/error.h"

namespace kelm::agent {

// What one pending request receives: the raw JSON text of "result", or why
// it failed (err set, result empty).
struct rpcResult {
  std::string result;
  Error err;
};

// A request written and waiting for its answer.
struct pendingRPC {
  std::shared_ptr<Chan<rpcResult>> ch;  // capacity 1: delivery never blocks
  std::string method;                   // for error texts and method-specific handling
};

}  // namespace kelm::agent
