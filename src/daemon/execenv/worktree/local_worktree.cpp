/*
 * Turns the local worktree records into JSON and back. Each record has a table pairing JSON names
 * with members, and the generic wire functions walk that table in both directions, so the shape of
 * the JSON is decided by the tables rather than by the functions. The worktree record is the
 * exception: it is read through one table but written through two, joined by hand around the
 * conflict list. Its abort reason stays outside the tables and therefore outside the JSON.
 */
#include "daemon/execenv/worktree/local_worktree.h"

#include <tuple>

#include "daemon/api/wire_codec.h"

namespace kelm::daemon::execenv {

// The member tables ask every member whether it is empty (for omitted
// members); records are never omitted here.
static bool IsEmpty(const branchOwner& /*v*/) { return false; }

namespace {

using wire::F;

// The order of the entries is the order in which the members are written, so moving a line changes
// the output.
const auto kLocalWorktreeParamsFields = std::make_tuple(
    F("LocalPath", &LocalWorktreeParams::LocalPath), F("EnvRoot", &LocalWorktreeParams::EnvRoot),
    F("AgentName", &LocalWorktreeParams::AgentName), F("TaskID", &LocalWorktreeParams::TaskID),
    F("ConversationKey", &LocalWorktreeParams::ConversationKey), F("WorkspaceID", &LocalWorktreeParams::WorkspaceID),
    F("AgentID", &LocalWorktreeParams::AgentID), F("ConversationID", &LocalWorktreeParams::ConversationID));

// Serves the nested "owner" object of a worktree as well as a standalone owner.
const auto kBranchOwnerFields =
    std::make_tuple(F("WorkspaceID", &branchOwner::WorkspaceID), F("AgentID", &branchOwner::AgentID),
                    F("ConversationID", &branchOwner::ConversationID));

// All members, for reading.
const auto kLocalWorktreeFields = std::make_tuple(
    F("GitRoot", &LocalWorktree::GitRoot), F("Path", &LocalWorktree::Path), F("WorkDir", &LocalWorktree::WorkDir),
    F("Branch", &LocalWorktree::Branch), F("BaseCommit", &LocalWorktree::BaseCommit),
    F("DirtyBaseCaptured", &LocalWorktree::DirtyBaseCaptured), F("Continued", &LocalWorktree::Continued),
    F("ReplayConflicts", &LocalWorktree::ReplayConflicts), F("created_branch", &LocalWorktree::createdBranch),
    F("user_state", &LocalWorktree::userState), F("prior_state", &LocalWorktree::priorState),
    F("owner", &LocalWorktree::owner), F("tracks_state", &LocalWorktree::tracksState),
    F("snapshot_pending", &LocalWorktree::snapshotPending));

// The same members in two halves around ReplayConflicts, for writing.
const auto kLocalWorktreeFirstFields = std::make_tuple(
    F("GitRoot", &LocalWorktree::GitRoot), F("Path", &LocalWorktree::Path), F("WorkDir", &LocalWorktree::WorkDir),
    F("Branch", &LocalWorktree::Branch), F("BaseCommit", &LocalWorktree::BaseCommit),
    F("DirtyBaseCaptured", &LocalWorktree::DirtyBaseCaptured), F("Continued", &LocalWorktree::Continued));
// A new member of the worktree record belongs in one of the two writing halves and also in the
// reading table; put in just one place, its value would be lost on a round trip.
const auto kLocalWorktreeLastFields = std::make_tuple(
    F("created_branch", &LocalWorktree::createdBranch), F("user_state", &LocalWorktree::userState),
    F("prior_state", &LocalWorktree::priorState), F("owner", &LocalWorktree::owner),
    F("tracks_state", &LocalWorktree::tracksState), F("snapshot_pending", &LocalWorktree::snapshotPending));

}  // namespace

void AppendJSON(std::string& out, const LocalWorktreeParams& v) {
  wire::AppendRecord(out, v, kLocalWorktreeParamsFields);
}
Status ReadJSON(JSONReader& r, LocalWorktreeParams& v) {
  return wire::ReadRecord(r, v, kLocalWorktreeParamsFields, "LocalWorktreeParams");
}
void AppendJSON(std::string& out, const branchOwner& v) { wire::AppendRecord(out, v, kBranchOwnerFields); }
Status ReadJSON(JSONReader& r, branchOwner& v) { return wire::ReadRecord(r, v, kBranchOwnerFields, "branchOwner"); }

void AppendJSON(std::string& out, const LocalWorktree& v) {
  // The member table writes an empty list as []; this record's form is null.
  // So the record is written in two halves around that member.
  std::string head;
  wire::AppendRecord(head, v, kLocalWorktreeFirstFields);
  // Reopens the object so that more members can follow: {"GitRoot":"/r",…,"Continued":true} loses
  // its last brace.
  head.pop_back();  // "}"
  out += head;
  out += ",\"ReplayConflicts\":";
  if (v.ReplayConflicts.empty()) {
    out += "null";
  } else {
    wire::Append(out, v.ReplayConflicts);
  }
  std::string tail;
  wire::AppendRecord(tail, v, kLocalWorktreeLastFields);
  // The second half has its own buffer so that its opening brace sits at index 0, where it becomes
  // the separator after the conflict list. With one conflict "a" the seam reads
  // "ReplayConflicts":["a"],"created_branch":… and the closing brace of this half ends the whole
  // object. Both halves must keep at least one member, or the commas would produce invalid JSON.
  tail[0] = ',';  // "{"
  out += tail;
}

Status ReadJSON(JSONReader& r, LocalWorktree& v) {
  // A decoding error leaves the record as it was.
  LocalWorktree fresh;
  if (auto st = wire::ReadRecord(r, fresh, kLocalWorktreeFields, "LocalWorktree"); !st) return st;
  // The abort reason is absent from the JSON, so the target's own reason is carried over; without
  // this the move below would erase it.
  fresh.aborted = v.aborted;
  v = std::move(fresh);
  return {};
}

}  // namespace kelm::daemon::execenv
