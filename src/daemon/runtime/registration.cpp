// Registration of one workspace's runtimes: the full form (built-in
// runtimes and the workspace's custom runtime profiles) and the built-in
// form, and the lookups of registered runtimes.

#include "daemon/lifecycle/daemon.h"

namespace kelm::daemon {

const Error& errNoAgentRuntimesRegistered() {
  static const Error e = Error::New("no agent runtimes could be registered");
  return e;
}

namespace {

RegisterRequest newRegisterRequest(const Config& cfg, const std::string& workspaceID,
                                   std::vector<runtimeRecord> records,
                                   std::optional<std::vector<std::map<std::string, std::string>>> failed) {
  RegisterRequest req;
  req.CLIVersion = cfg.CLIVersion;
  req.DaemonID = cfg.DaemonID;
  req.DeviceName = cfg.DeviceName;
  req.FailedProfiles = std::move(failed);
  req.LaunchedBy = cfg.LaunchedBy;
  req.LegacyDaemonIDs = cfg.LegacyDaemonIDs;
  req.Runtimes = std::move(records);
  req.WorkspaceID = workspaceID;
  return req;
}

}  // namespace

workspaceRegistration Daemon::registerRuntimesForWorkspaceLocked(const Context& ctx,
                                                                 const std::string& workspaceID) {
  detectionResult pass = detectBuiltinRuntimes(ctx);
  workspaceRegistration reg = registerRuntimesForWorkspaceBatchLocked(ctx, workspaceID, pass.records);
  // Providers left out of this pass keep their runtimes in the merge; the
  // verdicts' reasons are listed too, so convergence to zero sees them.
  reg.retainedProviders = std::move(pass.failures);
  for (const auto& [provider, verdict] : pass.verdicts) reg.retainedProviders[provider] = verdict.reason;
  return reg;
}

workspaceRegistration Daemon::registerRuntimesForWorkspaceBatchLocked(const Context& ctx,
                                                                      const std::string& workspaceID,
                                                                      const std::vector<runtimeRecord>& records) {
  logger.Debug("registering runtimes for workspace",
               {{"workspace_id", workspaceID}, {"agent_count", agents()->size()}});
  workspaceRegistration out;
  // Copies: the profile step appends to this list, never to the caller's.
  std::vector<runtimeRecord> sent(records.begin(), records.end());
  std::vector<std::map<std::string, std::string>> failed;
  out.profileSetSig = appendProfileRuntimes(ctx, workspaceID, sent, failed);
  if (sent.empty() && failed.empty()) {
    out.err = errNoAgentRuntimesRegistered();
    return out;
  }

  const bool anyFailed = !failed.empty();
  std::optional<std::vector<std::map<std::string, std::string>>> failedField;
  if (anyFailed) failedField = std::move(failed);
  auto resp = client->Register(ctx, newRegisterRequest(cfg, workspaceID, sent, std::move(failedField)));
  if (!resp) {
    out.err = Wrap(resp.error(), "register runtimes");
    return out;
  }
  if (resp->Runtimes.empty() && !anyFailed) {
    out.err = Errorf("register runtimes: empty response");
    return out;
  }
  logger.Debug("register response", {{"workspace_id", workspaceID},
                                     {"runtimes", resp->Runtimes.size()},
                                     {"repos", resp->Repos.size()},
                                     {"repos_version", resp->ReposVersion}});
  recordBuiltinVersionsSent(workspaceID, sent);
  out.resp = std::move(*resp);
  return out;
}

Result<RegisterResponse> Daemon::registerBuiltinRuntimesForWorkspaceLocked(const Context& ctx,
                                                                           const std::string& workspaceID,
                                                                           const std::vector<runtimeRecord>& records) {
  std::vector<runtimeRecord> sent(records.begin(), records.end());
  if (sent.empty()) return Fail(errNoAgentRuntimesRegistered());
  // Always an empty list here, where the full form sends null when no
  // profile failed: the server tells the two forms apart by it.
  auto resp = client->Register(
      ctx, newRegisterRequest(cfg, workspaceID, sent, std::vector<std::map<std::string, std::string>>{}));
  if (!resp) return Fail(Wrap(resp.error(), "register builtin runtimes"));
  if (resp->Runtimes.empty()) return Fail(Errorf("register builtin runtimes: empty response"));
  logger.Debug("builtin register response", {{"workspace_id", workspaceID}, {"runtimes", resp->Runtimes.size()}});
  recordBuiltinVersionsSent(workspaceID, sent);
  return resp;
}

std::optional<Runtime> Daemon::findRuntime(const std::string& runtimeID) const {
  std::lock_guard lock(mu);
  auto it = runtimeIndex.find(runtimeID);
  if (it == runtimeIndex.end()) return std::nullopt;
  return it->second;
}

}  // namespace kelm::daemon
