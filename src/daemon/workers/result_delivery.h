#pragma once
// Delivery of one result body that the server asked for through a heartbeat
// acknowledgement (a model list, a local-skill answer, an update's state):
// a few attempts after fixed waits, with each kind's own log records. Both
// delivery families share this loop, so their retry and give-up rules exist
// once.

#include <functional>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace kelm::daemon {

// The messages one delivery family logs (each with the family's id fields
// first):
//  - cancelled: the context ended during a wait (error level; "attempt" =
//    attempts already made, "error" = the context's error);
//  - succeededAfterRetry: an attempt after the first succeeded (info;
//    "attempt" counted from 1);
//  - rejected: an answer from 400 to 499, never retried (error; "status",
//    "error");
//  - willRetry: any other failure with another attempt to come (warn;
//    "attempt", "error");
//  - exhausted: the last attempt failed that way (error; "error").
struct resultDeliveryTexts {
  std::string_view cancelled;
  std::string_view succeededAfterRetry;
  std::string_view rejected;
  std::string_view willRetry;
  std::string_view exhausted;
};

// How a delivery ended.
enum class resultDeliveryEnd {
  delivered,  // an attempt succeeded
  refused,    // answered from 400 to 499: the server will never take it
  abandoned,  // every attempt failed otherwise, or ctx ended first
};

// Calls send once per entry of delays, each after waiting that long on
// clock (a zero wait does not touch the clock), until one succeeds or an
// answer from 400 to 499 (a requestError) ends it. A wait that ends with
// ctx abandons the delivery. Every end but a first-attempt success is
// logged on logger with ids and the texts above; the caller learns only
// how it ended. Blocks the calling thread for the waits and the calls.
resultDeliveryEnd deliverResultWithRetry(const Context& ctx, std::span<const Duration> delays, Clock& clock, const Logger& logger,
                            const resultDeliveryTexts& texts, const LogFields& ids,
                            const std::function<Status(const Context&)>& send);

}  // namespace kelm::daemon
