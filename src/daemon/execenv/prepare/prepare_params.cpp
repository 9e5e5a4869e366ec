/*
 * Converts the inputs of a preparation or a reuse, and the resulting environment, to compact JSON
 * and back. Each record has a table pairing member names with member pointers, and the same table
 * drives both writing and reading, so the two directions cannot drift apart. The task context goes
 * through its own tree encoder instead, and an environment is first copied into a plain record
 * that leaves out the logger and the lock. The whole-document functions are thin wrappers: they
 * call the member-level overload for the type, and on reading also insist that nothing follows the
 * record.
 */
#include "daemon/execenv/prepare/prepare_params.h"

#include <tuple>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "daemon/api/wire_codec.h"

namespace kelm::daemon::execenv {

// The member tables ask every member whether it is empty (for omitted
// members); records are never omitted here.
static bool IsEmpty(const OpenclawGatewayPin& /*v*/) { return false; }
static bool IsEmpty(const TaskContextForEnv& /*v*/) { return false; }

namespace {

using wire::F;

// The order of entries is the order on the wire, and the tests pin it. A member added to
// PrepareParams needs an entry here as well; without one it is neither written nor read, and
// arrives at its default with no error.
const auto kPrepareParamsFields = std::make_tuple(
    F("WorkspacesRoot", &PrepareParams::WorkspacesRoot), F("WorkspaceID", &PrepareParams::WorkspaceID),
    F("WorkspaceSlug", &PrepareParams::WorkspaceSlug), F("TaskID", &PrepareParams::TaskID),
    F("IssueIdentifier", &PrepareParams::IssueIdentifier), F("AgentName", &PrepareParams::AgentName),
    F("EnvRootPreclaimed", &PrepareParams::EnvRootPreclaimed), F("Profile", &PrepareParams::Profile),
    F("Provider", &PrepareParams::Provider), F("CodexVersion", &PrepareParams::CodexVersion),
    F("OpenclawBin", &PrepareParams::OpenclawBin), F("McpConfig", &PrepareParams::McpConfig),
    F("CursorMcpAuthSource", &PrepareParams::CursorMcpAuthSource),
    F("OpenclawGateway", &PrepareParams::OpenclawGateway), F("LocalWorkDir", &PrepareParams::LocalWorkDir),
    F("LocalWorktree", &PrepareParams::LocalWorktree), F("HermesSourceHome", &PrepareParams::HermesSourceHome),
    F("HermesSourceMustExist", &PrepareParams::HermesSourceMustExist),
    F("HermesMemoryStore", &PrepareParams::HermesMemoryStore),
    F("HermesSessionStore", &PrepareParams::HermesSessionStore), F("HermesEnv", &PrepareParams::HermesEnv),
    F("ReasonixEnv", &PrepareParams::ReasonixEnv), F("CodexCustomArgs", &PrepareParams::CodexCustomArgs),
    F("Task", &PrepareParams::Task));

// The order follows ReuseParams, not the table above: here Profile comes after the gateway, and
// HermesEnv comes before the two Hermes stores.
const auto kReuseParamsFields = std::make_tuple(
    F("WorkspacesRoot", &ReuseParams::WorkspacesRoot), F("WorkDir", &ReuseParams::WorkDir),
    F("Provider", &ReuseParams::Provider), F("CodexVersion", &ReuseParams::CodexVersion),
    F("ResumeSessionID", &ReuseParams::ResumeSessionID), F("OpenclawBin", &ReuseParams::OpenclawBin),
    F("McpConfig", &ReuseParams::McpConfig), F("CursorMcpAuthSource", &ReuseParams::CursorMcpAuthSource),
    F("OpenclawGateway", &ReuseParams::OpenclawGateway), F("Profile", &ReuseParams::Profile),
    F("LocalDirectory", &ReuseParams::LocalDirectory), F("HermesSourceHome", &ReuseParams::HermesSourceHome),
    F("HermesSourceMustExist", &ReuseParams::HermesSourceMustExist), F("HermesEnv", &ReuseParams::HermesEnv),
    F("HermesMemoryStore", &ReuseParams::HermesMemoryStore),
    F("HermesSessionStore", &ReuseParams::HermesSessionStore), F("ReasonixEnv", &ReuseParams::ReasonixEnv),
    F("CodexCustomArgs", &ReuseParams::CodexCustomArgs), F("Task", &ReuseParams::Task));

// The exported members of an Environment as a plain, copyable record.
struct environmentWire {
  std::string RootDir;
  std::string WorkDir;
  bool LocalDirectory = false;
  std::string KelmConfigRoot;
  // The type needs its full name because the member of the same name hides it inside this struct.
  // An optional holds the worktree by value, where Environment holds it through a shared pointer.
  std::optional<::kelm::daemon::execenv::LocalWorktree> LocalWorktree;
  std::string CodexHome;
  std::string ClaudeSettingsPath;
  std::string OpenclawConfigPath;
  std::string OpenclawIncludeRoot;
  std::string CursorDataDir;
  std::string HermesHome;
  std::string HermesSessionStore;
  bool HermesSessionHistoryPresent = false;
  std::string QwenpawWorkspace;
};

// A new environment member has to be added in four places: the struct above, this table, and the
// copies in AppendJSON and ReadJSON below.
const auto kEnvironmentFields = std::make_tuple(
    F("RootDir", &environmentWire::RootDir), F("WorkDir", &environmentWire::WorkDir),
    F("LocalDirectory", &environmentWire::LocalDirectory), F("KelmConfigRoot", &environmentWire::KelmConfigRoot),
    F("LocalWorktree", &environmentWire::LocalWorktree), F("CodexHome", &environmentWire::CodexHome),
    F("ClaudeSettingsPath", &environmentWire::ClaudeSettingsPath),
    F("OpenclawConfigPath", &environmentWire::OpenclawConfigPath),
    F("OpenclawIncludeRoot", &environmentWire::OpenclawIncludeRoot),
    F("CursorDataDir", &environmentWire::CursorDataDir), F("HermesHome", &environmentWire::HermesHome),
    F("HermesSessionStore", &environmentWire::HermesSessionStore),
    F("HermesSessionHistoryPresent", &environmentWire::HermesSessionHistoryPresent),
    F("QwenpawWorkspace", &environmentWire::QwenpawWorkspace));

// Go hands a null raw member over as the text "null"; here that is the
// same as no configuration.
void normaliseRaw(RawJSON& raw) {
  // Only the exact text "null" is cleared. Without this, an absent configuration would come back
  // as four characters of text, so empty() would be false and the record would no longer equal the
  // one sent.
  if (raw.text == "null") raw.text.clear();
}

// T selects the ReadJSON overload. The record starts out default-constructed, so members missing
// from the text keep their defaults.
template <class T>
Result<T> unmarshalWhole(std::string_view text) {
  T out;
  JSONReader r(text);
  if (auto st = ReadJSON(r, out); !st) return Fail(st.error());
  // ReadJSON stops at the end of the record; Finish is what rejects text after it, as in
  // {"TaskID":"t"} x.
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return out;
}

}  // namespace

// Builds a JSON tree and prints it, rather than walking a member table, so member order is decided
// in taskContextJSON.
void AppendJSON(std::string& out, const TaskContextForEnv& v) { out += ToJSON(taskContextJSON(v)); }

// Takes the next value as raw text, parses it into an ordered tree and decodes that. The target is
// assigned only after decoding has succeeded, so a failure leaves it as it was.
Status ReadJSON(JSONReader& r, TaskContextForEnv& v) {
  auto raw = r.Raw();
  if (!raw) return Fail(raw.error());
  // The reader has checked the grammar already; parsing cannot fail here.
  auto doc = nlohmann::ordered_json::parse(*raw, nullptr, false);
  // With exceptions switched off in the parse call, a failure shows only as a discarded value, so
  // it has to be tested before the tree is used.
  if (doc.is_discarded()) return Fail(Errorf("json: invalid TaskContextForEnv"));
  auto task = decodeTaskContextForEnv(doc);
  if (!task) return Fail(task.error());
  v = std::move(*task);
  return {};
}

void AppendJSON(std::string& out, const PrepareParams& v) { wire::AppendRecord(out, v, kPrepareParamsFields); }
Status ReadJSON(JSONReader& r, PrepareParams& v) {
  if (auto st = wire::ReadRecord(r, v, kPrepareParamsFields, "PrepareParams"); !st) return st;
  // Must come after the record is read, since it is the reader that fills in the raw text.
  normaliseRaw(v.McpConfig);
  return {};
}

void AppendJSON(std::string& out, const ReuseParams& v) { wire::AppendRecord(out, v, kReuseParamsFields); }
Status ReadJSON(JSONReader& r, ReuseParams& v) {
  if (auto st = wire::ReadRecord(r, v, kReuseParamsFields, "ReuseParams"); !st) return st;
  normaliseRaw(v.McpConfig);
  return {};
}

void AppendJSON(std::string& out, const Environment& v) {
  environmentWire w;
  w.RootDir = v.RootDir;
  w.WorkDir = v.WorkDir;
  w.LocalDirectory = v.LocalDirectory;
  w.KelmConfigRoot = v.KelmConfigRoot;
  // Copies the worktree itself, not the pointer. A null pointer leaves the optional empty, which
  // is written as null.
  if (v.LocalWorktree) w.LocalWorktree = *v.LocalWorktree;
  w.CodexHome = v.CodexHome;
  w.ClaudeSettingsPath = v.ClaudeSettingsPath;
  w.OpenclawConfigPath = v.OpenclawConfigPath;
  w.OpenclawIncludeRoot = v.OpenclawIncludeRoot;
  w.CursorDataDir = v.CursorDataDir;
  w.HermesHome = v.HermesHome;
  w.HermesSessionStore = v.HermesSessionStore;
  w.HermesSessionHistoryPresent = v.HermesSessionHistoryPresent;
  w.QwenpawWorkspace = v.QwenpawWorkspace;
  wire::AppendRecord(out, w, kEnvironmentFields);
}

// Decodes into a separate record first, so a failed read leaves v unchanged. Members the record
// does not carry, such as the lock, keep whatever v already had.
Status ReadJSON(JSONReader& r, Environment& v) {
  environmentWire w;
  if (auto st = wire::ReadRecord(r, w, kEnvironmentFields, "Environment"); !st) return st;
  v.RootDir = std::move(w.RootDir);
  v.WorkDir = std::move(w.WorkDir);
  v.LocalDirectory = w.LocalDirectory;
  v.KelmConfigRoot = std::move(w.KelmConfigRoot);
  // Clears an earlier worktree, so that null in the text really means none when v is being reused.
  v.LocalWorktree.reset();
  // Makes a new object, so the decoded environment shares no worktree with the one that was
  // encoded.
  if (w.LocalWorktree) v.LocalWorktree = std::make_shared<LocalWorktree>(std::move(*w.LocalWorktree));
  v.CodexHome = std::move(w.CodexHome);
  v.ClaudeSettingsPath = std::move(w.ClaudeSettingsPath);
  v.OpenclawConfigPath = std::move(w.OpenclawConfigPath);
  v.OpenclawIncludeRoot = std::move(w.OpenclawIncludeRoot);
  v.CursorDataDir = std::move(w.CursorDataDir);
  v.HermesHome = std::move(w.HermesHome);
  v.HermesSessionStore = std::move(w.HermesSessionStore);
  v.HermesSessionHistoryPresent = w.HermesSessionHistoryPresent;
  v.QwenpawWorkspace = std::move(w.QwenpawWorkspace);
  return {};
}

std::string MarshalPrepareParams(const PrepareParams& params) {
  std::string out;
  AppendJSON(out, params);
  return out;
}
std::string MarshalReuseParams(const ReuseParams& params) {
  std::string out;
  AppendJSON(out, params);
  return out;
}
std::string MarshalEnvironment(const Environment& env) {
  std::string out;
  AppendJSON(out, env);
  return out;
}

Result<PrepareParams> UnmarshalPrepareParams(std::string_view text) { return unmarshalWhole<PrepareParams>(text); }
Result<ReuseParams> UnmarshalReuseParams(std::string_view text) { return unmarshalWhole<ReuseParams>(text); }
Result<Environment> UnmarshalEnvironment(std::string_view text) { return unmarshalWhole<Environment>(text); }

}  // namespace kelm::daemon::execenv
