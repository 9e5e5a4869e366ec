// The automatic install of the DAZ runtime profile: the installer command,
// its search path, the cleaning of its output and the run over the bundle
// candidates; the daemon's once-per-process background worker and the
// registration that follows a successful install.

#include "daemon/runtime/daz_provision.h"

#include <fmt/format.h>

#include <thread>

#include <re2/re2.h>

#include "agent/redact.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/thread_start.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/env_settings.h"
#include "daemon/processtree/processtree.h"
#include "daemon/runtime/daz_desktop.h"
#include "daemon/runtime/detection.h"
#include "platform/path.h"
#include "platform/process.h"

namespace kelm::daemon {

namespace {

// Both spellings of a letter, for the Windows rule of names.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "scheme://user:secret@": the user and secret go, the scheme stays.
const RE2& urlCredentials() {
  static const RE2 re(R"((?i)\b([a-z][a-z0-9+.\-]*)://[^/?#\s:@]+:[^/?#\s@]+@)");
  return re;
}

std::string candidateError(size_t i, size_t n) {
  return fmt::format("daz plugin --profile {} add (candidate {} of {})", kDazProfileName, i, n);
}

}  // namespace

std::vector<std::string> dazProfileBundleSpecs() {
  std::vector<std::string> out;
  const std::string raw = envOrDefault("KELM_DAZ_PROFILE_BUNDLE", "");
  size_t pos = 0;
  while (pos <= raw.size()) {
    size_t comma = raw.find(',', pos);
    if (comma == std::string::npos) comma = raw.size();
    std::string_view item = TrimSpace(std::string_view(raw).substr(pos, comma - pos));
    if (!item.empty()) out.emplace_back(item);
    pos = comma + 1;
  }
  return out;
}

std::vector<std::string> dazPluginPathDirs() {
  const std::string chosen = envOrDefault("KELM_DAZ_PLUGIN_PATH", "");
  if (!chosen.empty()) {
    // The user's own choice is final: a wrong one must show as a failing
    // install, not be papered over by whatever the desktop folder holds.
    if (isExistingDir(chosen)) return {chosen};
    return {};
  }
  auto home = platform::UserHomeDir();
  const std::string appData = dazDesktopAppDataDir("windows", processEnvLookup, home ? *home : std::string());
  if (appData.empty()) return {};
  const std::string commands = platform::JoinPath({appData, "runtime-commands"});
  std::vector<std::string> out = dazDesktopBinDirs(platform::JoinPath({commands, "generations"}));
  auto direct = dazDesktopBinDirs(commands);
  out.insert(out.end(), direct.begin(), direct.end());
  return out;
}

std::vector<std::string> mergeDazPluginPath(std::vector<std::string> env, const std::vector<std::string>& dirs,
                                            platform::TargetOS os) {
  if (dirs.empty()) return env;
  const bool windows = os == platform::TargetOS::Windows;
  const char sep = windows ? ';' : ':';
  std::string joined;
  for (const auto& d : dirs) {
    if (!joined.empty()) joined += sep;
    joined += d;
  }
  for (auto& entry : env) {
    const size_t eq = entry.find('=');
    // An entry without "=" or with an empty name ("=C:=C:\\…" on Windows)
    // is no variable of ours.
    if (eq == std::string::npos || eq == 0) continue;
    const std::string_view name = std::string_view(entry).substr(0, eq);
    if (windows ? !equalFoldASCII(name, "PATH") : name != "PATH") continue;
    entry = fmt::format("{}={}{}{}", name, joined, sep, std::string_view(entry).substr(eq + 1));
    return env;
  }
  env.push_back("PATH=" + joined);
  return env;
}

std::vector<std::string> dazPluginEnv() { return mergeDazPluginPath(platform::Environ(), dazPluginPathDirs()); }

std::unique_ptr<platform::Cmd> dazProvisionCommand(const Context& ctx, const std::string& dazPath,
                                                   const std::string& bundle) {
  // Argument vector, never a shell: a bundle value is one argument whatever
  // it holds.
  auto cmd = platform::Cmd::CommandContext(ctx, dazPath, {"plugin", "--profile", kDazProfileName, "add", bundle});
  cmd->Env = dazPluginEnv();
  return cmd;
}

std::string dazProvisionOutput(std::string_view output) {
  std::string text(TrimSpace(output));
  RE2::GlobalReplace(&text, urlCredentials(), R"(\1://[REDACTED URL CREDENTIALS]@)");
  text = redact::Text(text);
  if (text.size() <= kDazProvisionOutputShown) return text;
  std::string_view tail = std::string_view(text).substr(text.size() - kDazProvisionOutputShown);
  while (!tail.empty() && static_cast<unsigned char>(tail.front()) >= 0x80) tail.remove_prefix(1);
  return "\u2026" + std::string(tail);
}

Status provisionDazKelmProfile(const Context& ctx, const std::string& dazPath, const Logger& logger, Clock& clock) {
  const auto bundles = dazProfileBundleSpecs();
  if (bundles.empty()) return {};
  auto [installCtx, cancel] = WithTimeout(ctx, kDazProvisionLimit, clock);
  const size_t n = bundles.size();
  Error last;
  for (size_t i = 1; i <= n; ++i) {
    auto cmd = dazProvisionCommand(installCtx, dazPath, bundles[i - 1]);
    // The process tree's own waits run on real time: they time real
    // processes, not a rule of ours.
    auto [out, runErr] =
        processtree::CombinedOutputTail(installCtx, *cmd, kDazProvisionPipeWait, kDazProvisionOutputKeep);
    if (!runErr && dazKelmProfilePresent()) {
      logger.Info("installed the DAZ runtime profile",
                  {{"bundle_candidate", i}, {"candidates", n}, {"path", dazPath}, {"profile", kDazProfileName}});
      cancel();
      return {};
    }
    if (runErr) {
      last = WrapWithText(runErr, fmt::format("{}: {}: {}", candidateError(i, n), runErr.Message(),
                                              dazProvisionOutput(out)));
    } else {
      last = Errorf("{}: reported success without creating the profile: {}", candidateError(i, n),
                    dazProvisionOutput(out));
    }
    logger.Warn("DAZ runtime profile install failed", {{"bundle_candidate", i}, {"candidates", n}, {"error", last}});
  }
  cancel();
  return Fail(last);
}

bool Daemon::startDazProfileProvision(const std::string& path) {
  if (dazProfileBundleSpecs().empty()) return false;
  Context lifetime = daemonLifecycleCtx();
  // One attempt per process.
  if (bool taken = false; !dazProvisionTaken.compare_exchange_strong(taken, true)) return false;
  // Set before the worker exists, so a probe that reads it right after
  // this call already sees the install running.
  dazInstallInFlight.store(true);
  auto worker = StartThread([self = shared_from_this(), lifetime, path] {
    if (auto st = provisionDazKelmProfile(lifetime, path, self->logger, *self->clock); !st) {
      self->logger.Warn(
          "automatic DAZ runtime profile install did not produce a profile; dsh stays unregistered until one "
          "exists",
          {{"path", path}, {"error", st.error()}});
      self->withdrawDazInstallWait(lifetime);
    } else {
      self->logger.Info("DAZ runtime profile installed; re-probing to bring dsh online");
      self->registerAfterDazProfileInstall(lifetime);
    }
    self->dazInstallInFlight.store(false);
  });
  if (!worker) {
    // The attempt is not used up: the next probe that finds the profile
    // missing tries again.
    dazInstallInFlight.store(false);
    dazProvisionTaken.store(false);
    logger.Warn("automatic DAZ runtime profile install not started; the next probe tries again",
                {{"path", path}, {"error", worker.error()}});
    return false;
  }
  worker->detach();
  return true;
}

void Daemon::registerAfterDazProfileInstall(const Context& ctx) {
  if (trackedWorkspaceCount() == 0) {
    // The daemon may have started with nothing registered while the install
    // ran: a sync pass registers daz in the workspaces it lists.
    if (auto st = syncWorkspacesFromAPI(ctx, false); !st) {
      logger.Warn("workspace sync after the DAZ runtime profile install failed; the periodic sync is the backstop",
                  {{"error", st.error()}});
    }
    return;
  }
  // One pending signal is enough: the next discovery pass probes daz again
  // and registers it in every workspace.
  (void)agentDiscoveryKick->try_send({});
}

}  // namespace kelm::daemon
