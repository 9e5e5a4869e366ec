// The daemon's wire records as the server sends them (task claims, the
// task itself, heartbeat answers, registration, runtime profiles, skill
// bundles, ...), and the websocket frames of the wakeup connection, whose
// payloads are such records. Input: one byte choosing the record, then its
// JSON. Invariant: a record that decodes, written and decoded again, writes
// the same bytes (a record the daemon stores or passes on does not drift),
// and the written form is valid JSON.

#include <string>

#include "base/json.h"
#include "base/json_reader.h"
#include "daemon/api/api_records.h"
#include "daemon/api/task_record.h"
#include "fuzz_check.h"

namespace {

template <class R>
void roundTrip(std::string_view text) {
  using kelm::daemon::AppendJSON;
  using kelm::daemon::ReadJSON;
  R first{};
  kelm::JSONReader r(text);
  if (!ReadJSON(r, first)) return;
  std::string written;
  AppendJSON(written, first);
  FUZZ_CHECK(kelm::CompactJSON(written).has_value());
  R second{};
  kelm::JSONReader again(written);
  FUZZ_CHECK(ReadJSON(again, second).has_value());
  FUZZ_CHECK(again.Finish().has_value());
  std::string rewritten;
  AppendJSON(rewritten, second);
  FUZZ_CHECK(rewritten == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelm::daemon;
  std::string_view text = kelm::fuzz::AsText(data, size);
  switch (kelm::fuzz::TakeByte(text) % 12) {
    case 0: roundTrip<Task>(text); break;
    case 1: roundTrip<claimTasksResult>(text); break;
    case 2: roundTrip<legacyClaimResponse>(text); break;
    case 3: roundTrip<startTaskResponse>(text); break;
    case 4: roundTrip<DaemonHeartbeatAckPayload>(text); break;
    case 5: roundTrip<RegisterResponse>(text); break;
    case 6: roundTrip<RuntimeProfilesResponse>(text); break;
    case 7: roundTrip<WorkspaceReposResponse>(text); break;
    case 8: roundTrip<taskStatusResponse>(text); break;
    case 9: roundTrip<skillBundleResponse>(text); break;
    case 10: roundTrip<issueGCBatchResponse>(text); break;
    default: roundTrip<pluginHookResponse>(text); break;
  }
  return 0;
}
