/*
 * Sends a result until it is delivered, refused for good or out of attempts, and logs each turn
 * with the caller's texts and id fields.
 */
#include "daemon/workers/result_delivery.h"

#include "daemon/api/api_errors.h"

namespace kelm::daemon {

namespace {

void logWith(const Logger& logger, LogLevel level, std::string_view msg, const LogFields& ids,
             std::initializer_list<LogField> more) {
  LogFields fields = ids;
  fields.insert(fields.end(), more.begin(), more.end());
  logger.LogFieldsAt(level, msg, fields);
}

}  // namespace

resultDeliveryEnd deliverResultWithRetry(const Context& ctx, std::span<const Duration> delays, Clock& clock, const Logger& logger,
                            const resultDeliveryTexts& texts, const LogFields& ids,
                            const std::function<Status(const Context&)>& send) {
  Error last;
  // Each delay stands for one send and is waited out before it, so delays of 0, 1 s and 5 s mean
  // at most three sends, the first at once. With no delays nothing is sent and the result is
  // abandoned.
  for (size_t i = 0; i < delays.size(); ++i) {
    const auto attempt = static_cast<int64_t>(i + 1);
    if (delays[i] > Duration(0)) {
      // A wait that ends as the context is cancelled counts as cancelled:
      // a send under a dead context could only fail.
      if (auto slept = Sleep(ctx, delays[i], clock); !slept || ctx.Done()) {
        // attempt - 1 is the number of sends already made, as the one this wait was for never
        // started.
        logWith(logger, LogLevel::kError, texts.cancelled, ids, {{"attempt", attempt - 1}, {"error", ctx.Err()}});
        return resultDeliveryEnd::abandoned;
      }
    }
    auto st = send(ctx);
    if (st) {
      if (attempt > 1) logWith(logger, LogLevel::kInfo, texts.succeededAfterRetry, ids, {{"attempt", attempt}});
      return resultDeliveryEnd::delivered;
    }
    // A 4xx status ends the loop at once; a 500 or an error without a status goes on to the next
    // delay.
    if (const auto* httpErr = As<requestError>(st.error());
        httpErr && httpErr->StatusCode >= 400 && httpErr->StatusCode <= 499) {
      logWith(logger, LogLevel::kError, texts.rejected, ids,
              {{"status", static_cast<int64_t>(httpErr->StatusCode)}, {"error", st.error()}});
      return resultDeliveryEnd::refused;
    }
    last = st.error();
    // The last failure gets no retry message, only the final one below.
    if (i + 1 < delays.size()) {
      logWith(logger, LogLevel::kWarn, texts.willRetry, ids, {{"attempt", attempt}, {"error", last}});
    }
  }
  logWith(logger, LogLevel::kError, texts.exhausted, ids, {{"error", last}});
  return resultDeliveryEnd::abandoned;
}

}  // namespace kelm::daemon
