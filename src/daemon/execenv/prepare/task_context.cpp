/*
 * Turns a task's description into order-preserving JSON and back. Encoding assigns members to
 * ordered objects, so the order of the assignments is the order in the text, and lists go through
 * one helper. Decoding wraps each JSON object in a reader that fills a default-constructed record
 * and remembers the first error; list elements go to their own decoder, whose error is passed
 * upward. The reader reports nothing until asked, so a decoder must finish with that check before
 * returning its record.
 */
#include "daemon/execenv/prepare/task_context.h"

#include "base/json.h"
#include "base/utf8.h"

namespace kelm::daemon::execenv {

namespace {

using ojson = nlohmann::ordered_json;

template <class T, class F>
ojson listJSON(const std::vector<T>& items, F&& one) {
  if (items.empty()) return nullptr;
  ojson out = ojson::array();
  for (const auto& item : items) out.push_back(one(item));
  return out;
}

// Signed, unsigned and floating values are separate types in the JSON library but one kind in Go's
// messages, so they share the default case: both 5 and 1.5 give "number".
std::string goKind(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::object: return "object";
    case ojson::value_t::array: return "array";
    case ojson::value_t::string: return "string";
    case ojson::value_t::boolean: return "bool";
    case ojson::value_t::null: return "null";
    default: return "number";
  }
}

// Reads the members of one JSON object as Go's decoder would: names in any
// letter case (an exact match first), null or missing leaves the zero value,
// a wrong type stops with the first error.
class ObjectReader {
 public:
  // Keeps a reference to obj, not a copy, so the object must outlive the reader; typeName is
  // copied and appears only in error messages.
  ObjectReader(const ojson& obj, std::string_view typeName) : obj_(obj), type_(typeName) {}

  // The typed readers write to out only after the type check, so a missing or null member, or an
  // error met earlier, leaves the value the record was constructed with.
  void str(std::string_view key, std::string& out) {
    const ojson* v = member(key);
    if (v == nullptr) return;
    if (!v->is_string()) return fail(*v, key, "string");
    out = v->get<std::string>();
  }
  void boolean(std::string_view key, bool& out) {
    const ojson* v = member(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return fail(*v, key, "bool");
    out = v->get<bool>();
  }
  void integer(std::string_view key, std::int64_t& out) {
    const ojson* v = member(key);
    if (v == nullptr) return;
    if (v->is_number_integer()) {
      out = v->get<std::int64_t>();
    } else if (v->is_number_float() && v->get<double>() == static_cast<double>(static_cast<std::int64_t>(v->get<double>()))) {
      // 2.0 truncates to 2 and converts back to the same double, so it is accepted as 2; 1.5
      // truncates to 1, which differs, and goes to the error branch.
      out = static_cast<std::int64_t>(v->get<double>());
    } else {
      fail(*v, key, "int64");
    }
  }
  // The member's value as it came, null included; none when missing.
  void raw(std::string_view key, std::optional<ojson>& out) {
    // Looks the member up directly because member() would treat null as absent. A null kept here
    // is written back as null, whereas a missing one is written as {} by projectResourceJSON.
    auto it = find(key);
    if (it != obj_.end()) out = *it;
  }
  template <class T, class F>
  void list(std::string_view key, std::string_view elemType, std::vector<T>& out, F&& decodeOne) {
    // Appends to out, so out has to start empty. Reading stops at the first bad element, and those
    // already appended stay in out until the caller drops the record on the error from done().
    const ojson* v = member(key);
    if (v == nullptr) return;
    if (!v->is_array()) return fail(*v, key, fmt::format("[]execenv.{}", elemType));
    for (const auto& item : *v) {
      if (!error_.ok()) return;
      if (item.is_null()) {
        // A null element still takes its place as a default record: [null, {"Name":"a"}] in
        // AgentSkills gives two skills, the first one empty.
        out.emplace_back();
        continue;
      }
      if (!item.is_object()) return fail(item, key, fmt::format("execenv.{}", elemType));
      Result<T> one = decodeOne(item);
      if (!one) {
        // The inner error is kept as it is, so it names the innermost record: a numeric Path
        // inside a skill's file is reported as SkillFileContextForEnv.Path, with no mention of
        // AgentSkills or Files.
        error_ = one.error();
        return;
      }
      out.push_back(std::move(*one));
    }
  }
  // Hands over the first error of the reads so far. Without this call after the last read, a wrong
  // type would pass unnoticed as a default value.
  Status done() const {
    if (!error_.ok()) return Fail(error_);
    return {};
  }

 private:
  // The exact name is tried over the whole object before a folded match, so
  // {"issueid":"a","IssueID":"b"} yields "b" for IssueID. An exact member holding null still hides
  // a folded one that has a value.
  ojson::const_iterator find(std::string_view key) const {
    auto exact = obj_.find(std::string(key));
    if (exact != obj_.end()) return exact;
    for (auto it = obj_.begin(); it != obj_.end(); ++it) {
      if (EqualFold(it.key(), key)) return it;
    }
    return obj_.end();
  }
  // Shared gate of the typed readers: a null pointer covers an earlier error, a missing member and
  // a JSON null, three cases in which they must do nothing. The pointer refers into obj_.
  const ojson* member(std::string_view key) {
    if (!error_.ok()) return nullptr;
    auto it = find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // field is the name the decoder asked for, not the spelling in the input: {"agentid":5} is
  // reported as TaskContextForEnv.AgentID.
  void fail(const ojson& v, std::string_view field, std::string_view want) {
    if (!error_.ok()) return;
    error_ = Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", goKind(v), type_, field, want);
  }

  const ojson& obj_;
  std::string type_;
  Error error_;
};

// Sets the pattern of the record decoders below: default record, one reader for it, reads by name,
// then done(). A partly filled record is discarded when done() reports an error.
Result<SkillFileContextForEnv> decodeSkillFile(const ojson& v) {
  SkillFileContextForEnv out;
  ObjectReader r(v, "SkillFileContextForEnv");
  r.str("Path", out.Path);
  r.str("Content", out.Content);
  if (auto st = r.done(); !st) return Fail(st.error());
  return out;
}

Result<SkillContextForEnv> decodeSkill(const ojson& v) {
  SkillContextForEnv out;
  ObjectReader r(v, "SkillContextForEnv");
  r.str("Name", out.Name);
  r.str("Description", out.Description);
  r.str("Content", out.Content);
  // Each file is decoded by its own reader, whose error list() copies into this one, so one bad
  // file fails the whole skill, and through AgentSkills the whole task.
  r.list("Files", "SkillFileContextForEnv", out.Files, decodeSkillFile);
  if (auto st = r.done(); !st) return Fail(st.error());
  return out;
}

Result<RuntimeSkillRefForEnv> decodeRuntimeSkillRef(const ojson& v) {
  RuntimeSkillRefForEnv out;
  ObjectReader r(v, "RuntimeSkillRefForEnv");
  r.str("Root", out.Root);
  r.str("Key", out.Key);
  r.str("Name", out.Name);
  r.str("Plugin", out.Plugin);
  if (auto st = r.done(); !st) return Fail(st.error());
  return out;
}

Result<CommentReplyTargetForEnv> decodeReplyTarget(const ojson& v) {
  CommentReplyTargetForEnv out;
  ObjectReader r(v, "CommentReplyTargetForEnv");
  r.str("ThreadID", out.ThreadID);
  r.str("ParentID", out.ParentID);
  if (auto st = r.done(); !st) return Fail(st.error());
  return out;
}

Result<RepoContextForEnv> decodeRepo(const ojson& v) {
  RepoContextForEnv out;
  ObjectReader r(v, "RepoContextForEnv");
  r.str("URL", out.URL);
  r.str("Description", out.Description);
  r.str("Ref", out.Ref);
  if (auto st = r.done(); !st) return Fail(st.error());
  return out;
}

Result<ProjectResourceForEnv> decodeProjectResource(const ojson& v) {
  ProjectResourceForEnv out;
  ObjectReader r(v, "ProjectResourceForEnv");
  r.str("id", out.ID);
  r.str("resource_type", out.ResourceType);
  r.raw("resource_ref", out.ResourceRef);
  r.str("label", out.Label);
  if (auto st = r.done(); !st) return Fail(st.error());
  return out;
}

Result<IssueStatusForEnv> decodeIssueStatus(const ojson& v) {
  IssueStatusForEnv out;
  ObjectReader r(v, "IssueStatusForEnv");
  r.str("Key", out.Key);
  r.str("Name", out.Name);
  r.str("Category", out.Category);
  r.str("Description", out.Description);
  if (auto st = r.done(); !st) return Fail(st.error());
  return out;
}

Result<ConnectedApp> decodeConnectedApp(const ojson& v) {
  ConnectedApp out;
  ObjectReader r(v, "ConnectedApp");
  // These keys must match the ones runtimeapps::connectedAppJSON writes, since taskContextJSON
  // encodes the same records with it.
  r.str("provider", out.Provider);
  r.str("server_name", out.ServerName);
  r.str("toolkit_slug", out.ToolkitSlug);
  r.str("toolkit_name", out.ToolkitName);
  if (auto st = r.done(); !st) return Fail(st.error());
  return out;
}

}  // namespace

ojson projectResourceJSON(const ProjectResourceForEnv& resource) {
  ojson out = ojson::object();
  out["id"] = resource.ID;
  out["resource_type"] = resource.ResourceType;
  // A missing reference is written as {}, so a decoded copy holds an empty object rather than no
  // value and does not compare equal to the original.
  out["resource_ref"] = resource.ResourceRef.has_value() ? *resource.ResourceRef : ojson::object();
  if (!resource.Label.empty()) out["label"] = resource.Label;
  return out;
}

Result<std::string> MarshalJSON(const ProjectResourceForEnv& resource) {
  // The qualification is needed: the function of the same name in this namespace hides
  // kelm::MarshalJSON, which takes the JSON value.
  return kelm::MarshalJSON(projectResourceJSON(resource));
}

ojson skillContextJSON(const SkillContextForEnv& skill) {
  ojson out = ojson::object();
  out["Name"] = skill.Name;
  out["Description"] = skill.Description;
  out["Content"] = skill.Content;
  out["Files"] = listJSON(skill.Files, [](const SkillFileContextForEnv& f) {
    ojson o = ojson::object();
    o["Path"] = f.Path;
    o["Content"] = f.Content;
    return o;
  });
  return out;
}

ojson runtimeSkillRefJSON(const RuntimeSkillRefForEnv& ref) {
  ojson out = ojson::object();
  out["Root"] = ref.Root;
  out["Key"] = ref.Key;
  out["Name"] = ref.Name;
  out["Plugin"] = ref.Plugin;
  return out;
}

ojson taskContextJSON(const TaskContextForEnv& t) {
  ojson o = ojson::object();
  // A field added to the record needs a line both here, at its declared position, and in
  // decodeTaskContextForEnv; if either is missing, the value is lost in the round trip without an
  // error.
  o["IssueID"] = t.IssueID;
  o["TriggerCommentID"] = t.TriggerCommentID;
  o["TriggerThreadID"] = t.TriggerThreadID;
  o["CommentReplyTargets"] = listJSON(t.CommentReplyTargets, [](const CommentReplyTargetForEnv& c) {
    ojson e = ojson::object();
    e["ThreadID"] = c.ThreadID;
    e["ParentID"] = c.ParentID;
    return e;
  });
  o["NewCommentCount"] = t.NewCommentCount;
  o["NewCommentsSince"] = t.NewCommentsSince;
  o["PriorSessionResumed"] = t.PriorSessionResumed;
  o["PriorSessionResumeUnavailable"] = t.PriorSessionResumeUnavailable;
  o["AgentID"] = t.AgentID;
  o["AgentName"] = t.AgentName;
  o["AgentInstructions"] = t.AgentInstructions;
  o["AgentSkills"] = listJSON(t.AgentSkills, skillContextJSON);
  o["DisabledRuntimeSkills"] = listJSON(t.DisabledRuntimeSkills, runtimeSkillRefJSON);
  o["Repos"] = listJSON(t.Repos, [](const RepoContextForEnv& r) {
    ojson e = ojson::object();
    e["URL"] = r.URL;
    e["Description"] = r.Description;
    e["Ref"] = r.Ref;
    return e;
  });
  o["ProjectID"] = t.ProjectID;
  o["ProjectTitle"] = t.ProjectTitle;
  o["ProjectDescription"] = t.ProjectDescription;
  o["ProjectResources"] = listJSON(t.ProjectResources, projectResourceJSON);
  o["ChatSessionID"] = t.ChatSessionID;
  o["ChatChannelType"] = t.ChatChannelType;
  o["ChatChannelDeliversFiles"] = t.ChatChannelDeliversFiles;
  o["AutopilotRunID"] = t.AutopilotRunID;
  o["AutopilotID"] = t.AutopilotID;
  o["AutopilotTitle"] = t.AutopilotTitle;
  o["AutopilotDescription"] = t.AutopilotDescription;
  o["AutopilotSource"] = t.AutopilotSource;
  o["AutopilotTriggerPayload"] = t.AutopilotTriggerPayload;
  o["QuickCreatePrompt"] = t.QuickCreatePrompt;
  o["IsSquadLeader"] = t.IsSquadLeader;
  o["WorkspaceContext"] = t.WorkspaceContext;
  o["IssueStatuses"] = listJSON(t.IssueStatuses, [](const IssueStatusForEnv& s) {
    ojson e = ojson::object();
    e["Key"] = s.Key;
    e["Name"] = s.Name;
    e["Category"] = s.Category;
    e["Description"] = s.Description;
    return e;
  });
  o["IssueStatusesOmitted"] = t.IssueStatusesOmitted;
  o["ConnectedApps"] = listJSON(t.ConnectedApps, runtimeapps::connectedAppJSON);
  o["RequestingUserName"] = t.RequestingUserName;
  o["RequestingUserProfileDescription"] = t.RequestingUserProfileDescription;
  o["InitiatorType"] = t.InitiatorType;
  o["InitiatorID"] = t.InitiatorID;
  o["InitiatorName"] = t.InitiatorName;
  o["InitiatorEmail"] = t.InitiatorEmail;
  return o;
}

Result<TaskContextForEnv> decodeTaskContextForEnv(const ojson& value) {
  TaskContextForEnv t;
  if (value.is_null()) return t;
  // ObjectReader looks members up by name, so an array or a scalar has to be turned away first.
  // This message names no field because no member is involved.
  if (!value.is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into Go value of type execenv.TaskContextForEnv", goKind(value)));
  }
  ObjectReader r(value, "TaskContextForEnv");
  // Reads run in this order, not the input's, and the first failure wins:
  // {"IsSquadLeader":"yes","AgentID":5} reports AgentID.
  r.str("IssueID", t.IssueID);
  r.str("TriggerCommentID", t.TriggerCommentID);
  r.str("TriggerThreadID", t.TriggerThreadID);
  r.list("CommentReplyTargets", "CommentReplyTargetForEnv", t.CommentReplyTargets, decodeReplyTarget);
  r.integer("NewCommentCount", t.NewCommentCount);
  r.str("NewCommentsSince", t.NewCommentsSince);
  r.boolean("PriorSessionResumed", t.PriorSessionResumed);
  r.boolean("PriorSessionResumeUnavailable", t.PriorSessionResumeUnavailable);
  r.str("AgentID", t.AgentID);
  r.str("AgentName", t.AgentName);
  r.str("AgentInstructions", t.AgentInstructions);
  r.list("AgentSkills", "SkillContextForEnv", t.AgentSkills, decodeSkill);
  r.list("DisabledRuntimeSkills", "RuntimeSkillRefForEnv", t.DisabledRuntimeSkills, decodeRuntimeSkillRef);
  r.list("Repos", "RepoContextForEnv", t.Repos, decodeRepo);
  r.str("ProjectID", t.ProjectID);
  r.str("ProjectTitle", t.ProjectTitle);
  r.str("ProjectDescription", t.ProjectDescription);
  r.list("ProjectResources", "ProjectResourceForEnv", t.ProjectResources, decodeProjectResource);
  r.str("ChatSessionID", t.ChatSessionID);
  r.str("ChatChannelType", t.ChatChannelType);
  r.boolean("ChatChannelDeliversFiles", t.ChatChannelDeliversFiles);
  r.str("AutopilotRunID", t.AutopilotRunID);
  r.str("AutopilotID", t.AutopilotID);
  r.str("AutopilotTitle", t.AutopilotTitle);
  r.str("AutopilotDescription", t.AutopilotDescription);
  r.str("AutopilotSource", t.AutopilotSource);
  r.str("AutopilotTriggerPayload", t.AutopilotTriggerPayload);
  r.str("QuickCreatePrompt", t.QuickCreatePrompt);
  r.boolean("IsSquadLeader", t.IsSquadLeader);
  r.str("WorkspaceContext", t.WorkspaceContext);
  r.list("IssueStatuses", "IssueStatusForEnv", t.IssueStatuses, decodeIssueStatus);
  r.integer("IssueStatusesOmitted", t.IssueStatusesOmitted);
  r.list("ConnectedApps", "ConnectedApp", t.ConnectedApps, decodeConnectedApp);
  r.str("RequestingUserName", t.RequestingUserName);
  r.str("RequestingUserProfileDescription", t.RequestingUserProfileDescription);
  r.str("InitiatorType", t.InitiatorType);
  r.str("InitiatorID", t.InitiatorID);
  r.str("InitiatorName", t.InitiatorName);
  r.str("InitiatorEmail", t.InitiatorEmail);
  if (auto st = r.done(); !st) return Fail(st.error());
  return t;
}

}  // namespace kelm::daemon::execenv
