#pragma once
// Two small records that outlive a task run in its environment root:
//  - ".managed_env.json" (ManagedEnvProvenance): proves that the daemon made
//    the root's work directory for a given workspace, agent and issue or chat;
//    a follow-up turn reuses the work directory only when it matches;
//  - ".gc_meta.json" (GCMeta): written when a task ends; tells the garbage
//    collector and the disk-usage report what the root served and when.
// Both are one compact JSON object, members in the order below, no trailing
// newline, mode 0644, written in place (not atomically: a reader that meets a
// torn file gets a decoding error). A link at either name is refused, never
// written through. Reads are bounded (kRootRecordReadLimit).

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "base/log.h"

namespace kelm::daemon::execenv {

inline constexpr std::string_view kManagedEnvFile = ".managed_env.json";
inline constexpr std::string_view kGCMetaFile = ".gc_meta.json";
inline constexpr std::string_view kManagedEnvManagedBy = "kelm-daemon-managed-env";
inline constexpr size_t kRootRecordReadLimit = 64 * 1024;

// {"managed_by", "workspace_id", "issue_id" (left out when empty),
//  "chat_session_id" (left out when empty), "agent_id"}
struct ManagedEnvProvenance {
  std::string ManagedBy;
  std::string WorkspaceID;
  std::string IssueID;
  std::string ChatSessionID;
  std::string AgentID;
};

// What a finished task served: "issue", "chat", "autopilot_run" or
// "quick_create".
using GCMetaKind = std::string;
inline constexpr std::string_view kGCKindIssue = "issue";
inline constexpr std::string_view kGCKindChat = "chat";
inline constexpr std::string_view kGCKindAutopilotRun = "autopilot_run";
inline constexpr std::string_view kGCKindQuickCreate = "quick_create";

// {"kind", "issue_id", "chat_session_id", "autopilot_run_id", "task_id" (each
//  left out when empty), "workspace_id", "completed_at" (RFC 3339 in UTC with
//  up to nine fractional digits), "local_directory" (left out when false)}
struct GCMeta {
  GCMetaKind Kind;
  std::string IssueID;
  std::string ChatSessionID;
  std::string AutopilotRunID;
  std::string TaskID;
  std::string WorkspaceID;
  SysTime CompletedAt{};
  bool LocalDirectory = false;
};

// The record's JSON text, exactly as written to disk.
std::string EncodeManagedEnvProvenance(const ManagedEnvProvenance& p);
std::string EncodeGCMeta(const GCMeta& m);

// Writes the provenance record with "managed_by" set to
// "kelm-daemon-managed-env". Nothing for an empty root. A write error is
// returned unchanged.
Status WriteManagedEnvProvenance(const std::string& root, ManagedEnvProvenance p);

// Reads and decodes the provenance record; read and decoding errors are
// returned unchanged. ManagedBy comes back as found.
Result<ManagedEnvProvenance> ReadManagedEnvProvenance(const std::string& root);

// Writes the garbage-collection record, replacing an earlier one. Nothing for
// an empty root; nothing for an empty kind either, with the debug record
// "execenv: skipping .gc_meta.json write: kind is empty" (key "envRoot").
// CompletedAt is set to clock's now in UTC, whatever the caller passed. A
// write error is returned unchanged.
Status WriteGCMeta(const std::string& root, const Logger& logger, GCMeta m, Clock& clock = RealClock());

// Reads and decodes the garbage-collection record; a missing file is an
// error (not an empty record), as are read and decoding errors. An empty or
// missing kind reads as "issue".
Result<GCMeta> ReadGCMeta(const std::string& root);

}  // namespace kelm::daemon::execenv
