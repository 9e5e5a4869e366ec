/*
 * Turns the two environment-root records into JSON text and back. A write passes a guard, sets the
 * one field the writer decides itself (the owner mark or the end time), encodes and makes a single
 * file write; the struct arrives by value, so the caller's copy stays as it was. A read goes the
 * other way: a size-limited read, a parse to an object, then a member-by-member copy into a fresh
 * struct, where the first failure ends the call and no half-filled record gets out.
 */
#include "daemon/execenv/records/root_records.h"

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/json.h"
#include "daemon/execenv/records/record_json.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace kelm::daemon::execenv {

namespace {

std::string recordPath(const std::string& root, std::string_view name) { return platform::JoinPath({root, name}); }

// Leaves the member out altogether instead of writing "". The readers give an empty string for a
// missing member, so the value still survives a round trip.
void putIfSet(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

std::string EncodeManagedEnvProvenance(const ManagedEnvProvenance& p) {
  // ordered_json keeps members in the order of assignment, where plain nlohmann::json would sort
  // them by key; moving a line below changes the bytes on disk.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["managed_by"] = p.ManagedBy;
  j["workspace_id"] = p.WorkspaceID;
  putIfSet(j, "issue_id", p.IssueID);
  putIfSet(j, "chat_session_id", p.ChatSessionID);
  j["agent_id"] = p.AgentID;
  return ToJSON(j);
}

std::string EncodeGCMeta(const GCMeta& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  putIfSet(j, "kind", m.Kind);
  putIfSet(j, "issue_id", m.IssueID);
  putIfSet(j, "chat_session_id", m.ChatSessionID);
  putIfSet(j, "autopilot_run_id", m.AutopilotRunID);
  putIfSet(j, "task_id", m.TaskID);
  j["workspace_id"] = m.WorkspaceID;
  // Written even when the time is still the default, unlike the optional members around it.
  j["completed_at"] = FormatRFC3339Nano(m.CompletedAt);
  if (m.LocalDirectory) j["local_directory"] = true;
  return ToJSON(j);
}

Status WriteManagedEnvProvenance(const std::string& root, ManagedEnvProvenance p) {
  if (root.empty()) return {};
  p.ManagedBy = std::string(kManagedEnvManagedBy);
  return platform::WriteFile(recordPath(root, kManagedEnvFile), EncodeManagedEnvProvenance(p), 0644);
}

Result<ManagedEnvProvenance> ReadManagedEnvProvenance(const std::string& root) {
  auto data = platform::ReadRegularFile(recordPath(root, kManagedEnvFile), kRootRecordReadLimit);
  if (!data) return Fail(data.error());
  auto doc = decodeRecordObject(*data, "execenv.ManagedEnvProvenance");
  if (!doc) return Fail(doc.error());
  ManagedEnvProvenance p;
  // Pairs each JSON key with its slot in p, so that one loop decodes them all. A new string member
  // needs a row here as well as a line in the encoder.
  struct Field {
    const char* key;
    std::string* dst;
  } fields[] = {{"managed_by", &p.ManagedBy},
                {"workspace_id", &p.WorkspaceID},
                {"issue_id", &p.IssueID},
                {"chat_session_id", &p.ChatSessionID},
                {"agent_id", &p.AgentID}};
  for (const Field& f : fields) {
    auto v = recordString(*doc, f.key, "ManagedEnvProvenance", f.key);
    if (!v) return Fail(v.error());
    *f.dst = std::move(*v);
  }
  return p;
}

Status WriteGCMeta(const std::string& root, const Logger& logger, GCMeta m, Clock& clock) {
  // Tested before the kind, so an empty root stays silent even when the kind is empty too.
  if (root.empty()) return {};
  if (m.Kind.empty()) {
    logger.Debug("execenv: skipping .gc_meta.json write: kind is empty", {{"envRoot", root}});
    return {};
  }
  // The record says when the latest run ended, by this clock, whatever the
  // caller had in hand.
  m.CompletedAt = clock.Now();
  return platform::WriteFile(recordPath(root, kGCMetaFile), EncodeGCMeta(m), 0644);
}

Result<GCMeta> ReadGCMeta(const std::string& root) {
  auto data = platform::ReadRegularFile(recordPath(root, kGCMetaFile), kRootRecordReadLimit);
  if (!data) return Fail(data.error());
  auto doc = decodeRecordObject(*data, "execenv.GCMeta");
  if (!doc) return Fail(doc.error());
  GCMeta m;
  struct Field {
    const char* key;
    std::string* dst;
  } fields[] = {{"kind", &m.Kind},
                {"issue_id", &m.IssueID},
                {"chat_session_id", &m.ChatSessionID},
                {"autopilot_run_id", &m.AutopilotRunID},
                {"task_id", &m.TaskID},
                {"workspace_id", &m.WorkspaceID}};
  for (const Field& f : fields) {
    auto v = recordString(*doc, f.key, "GCMeta", f.key);
    if (!v) return Fail(v.error());
    *f.dst = std::move(*v);
  }
  // Without this member the record is still accepted and CompletedAt keeps its default, the zero
  // SysTime. A member that is found must be a string that parses, or the whole read fails.
  if (const nlohmann::json* at = recordMember(*doc, "completed_at")) {
    if (!at->is_string()) return Fail(Errorf("json: cannot unmarshal {} into Go struct field GCMeta.completed_at of type time.Time",
                                             at->is_number() ? "number" : at->type_name()));
    auto t = ParseRFC3339(at->get<std::string>());
    if (!t) return Fail(t.error());
    m.CompletedAt = *t;
  }
  auto local = recordBool(*doc, "local_directory", "GCMeta", "local_directory");
  if (!local) return Fail(local.error());
  m.LocalDirectory = *local;
  // WriteGCMeta skips an empty kind, so this serves records that came about otherwise.
  if (m.Kind.empty()) m.Kind = std::string(kGCKindIssue);
  return m;
}

}  // namespace kelm::daemon::execenv
