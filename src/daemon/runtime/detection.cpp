// Runtime detection: one probe per agent program, filed into the records
// registration sends, the verdicts that take runtimes offline and the
// failures /health shows.

#include "daemon/runtime/detection.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agent/process/exec_format.h"
#include "agent/process/run_owned.h"
#include "agent/version.h"
#include "base/strings.h"
#include "base/sync.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/display_names.h"
#include "daemon/env_settings.h"
#include "daemon/operations.h"
#include "platform/io.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/process.h"

namespace kelm::daemon {

namespace {

// Serves both as the error text logged for a silent profile and as the reason handed back when the
// attempts are used up.
const char kDazNoAnswer[] = "the DAZ runtime profile probe returned no usable answer";
const char kDazInstalling[] =
    "the Tevalon runtime profile is not installed; installing the configured bundle now and re-probing when it "
    "finishes";
const char kDazManualInstall[] =
    "the Tevalon runtime profile is not installed; add the Tevalon DAZ runtime bundle to the `kelm` profile with "
    "`daz plugin`, or set KELM_DAZ_PROFILE_BUNDLE so the daemon installs it";
const char kDazOtherProtocol[] =
    "the Tevalon runtime profile answers with a protocol version this daemon does not drive; update the profile "
    "bundle or the daemon";
const char kDazProfilePackage[] = "DeepSeek Harness runtime profile";

// The shell a repair command is written for: PowerShell on Windows, the
// host's own shell elsewhere.
std::string repairShell() { return agent::hostExecHost().shell; }

}  // namespace

// The bare reason is the base case, and the two kinds that can be repaired also get an offline
// record. path matters for notExecutable alone and installing for profileMissing alone, so a
// caller may pass both whatever the kind.
runtimeVerdict newRuntimeVerdict(probeOutcome kind, const std::string& reason, const std::string& path,
                                 bool installing) {
  runtimeVerdict v{reason, std::nullopt};
  if (kind == probeOutcome::notExecutable) {
    RuntimeOfflineReason off;
    off.Code = "not_executable";
    off.Detail = reason;
    // The repair is worked out from the path and may be empty; the verdict then goes out with its
    // code and detail.
    off.Repair = agent::execFormatRepairForShell(path, repairShell());
    v.offline = std::move(off);
  } else if (kind == probeOutcome::profileMissing) {
    RuntimeOfflineReason off;
    off.Code = "daz_profile";
    off.Detail = reason;
    off.Repair = agent::ExecFormatRepair{kDazProfilePackage, "", ""};
    off.Installing = installing;
    v.offline = std::move(off);
  }
  return v;
}

std::optional<dazProbeFrame> parseDazProbeFrame(std::string_view output) {
  size_t pos = 0;
  // The bound is inclusive so that empty output and a last line without a newline take the same
  // route: end is clamped to size(), pos becomes size() + 1 and the loop ends. For the three
  // characters a, newline, b, pos goes 0, 2, 4.
  while (pos <= output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    // With exceptions switched off, a line that is not JSON comes back as a discarded value, so
    // plain start-up text in the output is passed over instead of throwing.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    dazProbeFrame f;
    bool ok = true;
    // A missing or null member keeps the frame's default, while one of the wrong type rejects the
    // whole line through ok: "v":"1" drops the frame, no "v" leaves 0.
    auto readInt = [&](const char* key, int64_t& out) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return;
      if (!it->is_number_integer()) {
        ok = false;
        return;
      }
      out = it->get<int64_t>();
    };
    auto readText = [&](const char* key, std::string& out) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return;
      if (!it->is_string()) {
        ok = false;
        return;
      }
      out = it->get<std::string>();
    };
    readInt("v", f.v);
    readText("type", f.type);
    readText("runtime", f.runtime);
    readInt("protocol_version", f.protocolVersion);
    // The version numbers are not judged here: a frame with protocol_version 2 is returned as
    // well, and probeDazKelmProfile turns it into otherProtocol.
    if (!ok || f.type != "probe" || f.runtime.empty()) continue;
    return f;
  }
  return std::nullopt;
}

bool dazKelmProfilePresent() {
  // Without a home directory the profile counts as absent, even when
  // DAZ_HOME names a folder.
  auto user = platform::UserHomeDir();
  if (!user || user->empty()) return false;
  std::string home = envOrDefault("DAZ_HOME", "");
  if (home.empty()) home = platform::JoinPath({*user, ".daz"});
  return platform::Stat(platform::JoinPath({home, "profiles", "kelm", "package.json"})).has_value();
}

dazProfileProbe probeDazKelmProfile(const Context& ctx, const std::string& path) {
  // The limit sits on a child of ctx, so running into it ends the program without marking ctx
  // itself as done. The check after the run depends on that difference.
  auto [probeCtx, cancel] = WithTimeout(ctx, kDazProbeLimit);
  auto cmd = platform::Cmd::CommandContext(probeCtx, path, {"--profile", "kelm", "--probe"});
  cmd->WaitDelay = kDazProbePipeWait;
  auto out = std::make_shared<platform::CappedBufferWriter>(kDazProbeOutputCap);
  cmd->Stdout = out;
  (void)agent::runOwned(*cmd, nullptr);  // a failed run simply yields no frame
  cancel();
  // The output is read whatever became of the run: a frame printed before a failure or a timeout
  // still decides the result.
  if (auto frame = parseDazProbeFrame(out->String())) {
    if (frame->v == 1 && frame->runtime == "daz" && frame->protocolVersion == 1) return dazProfileProbe::ok;
    return dazProfileProbe::otherProtocol;
  }
  // ctx is asked, not probeCtx. A probe that used up its own limit still counts as missing when no
  // profile is on disk, but a cancelled one must not, because missing makes probeBuiltinRuntime
  // start an installation.
  if (ctx.Done() || dazKelmProfilePresent()) return dazProfileProbe::noAnswer;
  return dazProfileProbe::missing;
}

// Replaces the whole map, so a program skipped in an earlier pass and usable now drops out without
// a separate erase.
void Daemon::setSkippedAgents(std::map<std::string, std::string> skipped) {
  std::unique_lock lock(skippedAgentsMu);
  skippedAgents = std::move(skipped);
}

// An attempt resolves the launch path, gets a version, checks it against the minimum and, for daz,
// asks the profile. Final findings return from inside the loop. Failures that may pass are kept in
// lastErr and reported after it, once the attempts, the fast-fail window or ctx end the retrying.
probeResult Daemon::probeBuiltinRuntime(const Context& ctx, const std::string& provider, const AgentEntry& entry) {
  constexpr int kAttempts = 2;
  int attempts = 0;
  Error lastErr;
  bool lastWasDazProbe = false;

  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    attempts = attempt;
    const TimePoint start = clock->Now();
    // Only a fast failure earns a second attempt: a probe that ran into its
    // time limit would only cost the same again.
    auto mayRetry = [&] { return attempt < kAttempts && clock->Since(start) < probeFastFailWindow; };
    // False when ctx ends during the delay; the callers then leave the loop with the failure they
    // have.
    auto waitRetry = [&] { return Sleep(ctx, probeRetryDelay, *clock).has_value(); };

    // Resolved anew on each attempt, since the program may be replaced in between. The steps below
    // must use this entry and not the one passed in.
    auto resolved = resolveAgentEntryWithHeal(ctx, provider, entry);
    const AgentEntry& use = resolved.entry;

    if (Error rejected = resolved.outcome.rejected) {
      const auto* below = As<agent::BelowMinimumError>(rejected);
      const std::string version = below ? below->Detected : std::string();
      if (mayRetry()) {
        logger.Debug("re-resolved agent version too old; retrying probe",
                     {{"name", provider}, {"attempt", attempt}, {"version", version}});
        if (waitRetry()) continue;
        // This can be reached on the first attempt alone, so lastErr is still empty and the reason
        // becomes the bare "version detection failed".
        break;
      }
      logger.Warn("skip registering runtime: re-resolved version too old",
                  {{"name", provider}, {"version", version}, {"error", rejected}});
      return {version, rejected.Message(), probeOutcome::belowMinimum};
    }

    // A path adopted just now was probed by the adoption itself (its
    // version passed the minimum there): one probe per program and pass.
    auto version = resolved.outcome.probed ? Result<std::string>(resolved.version)
                                           : ops().detectVersion(ctx, agent::NewCommand(use.Path, {}));
    if (!version) {
      lastErr = version.error();
      // Cleared because the first attempt may have got as far as a silent profile, whose reason
      // would otherwise hide this error.
      lastWasDazProbe = false;
      if (mayRetry()) {
        logger.Debug("agent version probe failed; retrying", {{"name", provider}, {"attempt", 1}, {"error", lastErr}});
        if (waitRetry()) continue;
      }
      break;
    }

    // A version below the minimum is final at once, while any other error, such as a version that
    // cannot be parsed, goes through the retry.
    if (Error minErr = ops().checkMinVersion(provider, *version)) {
      if (As<agent::BelowMinimumError>(minErr)) {
        logger.Warn("skip registering runtime: version too old",
                    {{"name", provider}, {"version", *version}, {"error", minErr}});
        return {*version, minErr.Message(), probeOutcome::belowMinimum};
      }
      lastErr = minErr;
      lastWasDazProbe = false;
      if (mayRetry()) {
        logger.Debug("agent version unparseable; retrying", {{"name", provider}, {"attempt", 1}, {"error", lastErr}});
        if (waitRetry()) continue;
      }
      break;
    }

    if (provider == "daz") {
      bool gaveUp = false;
      switch (probeDazKelmProfile(ctx, use.Path)) {
        case dazProfileProbe::ok:
          break;
        case dazProfileProbe::missing: {
          logger.Warn("skip registering runtime: DAZ Tevalon runtime profile is not installed",
                      {{"name", provider}, {"path", use.Path}});
          // The answer selects the text people see: installation under way, or instructions for
          // doing it by hand.
          const bool started = startDazProfileProvision(use.Path);
          return {"", started ? kDazInstalling : kDazManualInstall, probeOutcome::profileMissing};
        }
        case dazProfileProbe::otherProtocol:
          logger.Warn("skip registering runtime: DAZ Tevalon runtime profile speaks another protocol",
                      {{"name", provider}, {"path", use.Path}});
          return {"", kDazOtherProtocol, probeOutcome::profileProtocol};
        case dazProfileProbe::noAnswer:
          lastErr = Errorf("{}", kDazNoAnswer);
          lastWasDazProbe = true;
          if (mayRetry()) {
            logger.Debug("daz profile probe failed; retrying", {{"name", provider}, {"attempt", 1}});
            if (waitRetry()) continue;
          }
          // A break in here leaves the switch and not the for loop, so this flag carries the
          // decision out to the loop.
          gaveUp = true;
          break;
      }
      if (gaveUp) break;
    }

    setAgentVersion(provider, *version);
    refreshHealedVersion(provider, use.Path, *version);
    // An empty version is accepted and the one on record is read back, so a known 1.9.0 stays in
    // the register request when the program prints nothing.
    std::string found = version->empty() ? agentVersion(provider) : *version;
    logger.Debug("agent version detected", {{"name", provider}, {"version", found}, {"path", use.Path}});
    return {found, "", probeOutcome::usable};
  }

  // Kept apart from other failures because detectBuiltinRuntimes can turn this kind into a
  // verdict, which it does not do for detectionFailed.
  if (lastErr && agent::IsExecFormatError(lastErr)) {
    logger.Warn("skip registering runtime: agent CLI is not executable on this machine",
                {{"name", provider}, {"attempts", attempts}, {"error", lastErr}});
    return {"", "agent CLI is not executable: " + lastErr.Message(), probeOutcome::notExecutable};
  }
  logger.Warn("skip registering runtime", {{"name", provider}, {"attempts", attempts}, {"error", lastErr}});
  std::string reason;
  if (lastWasDazProbe) {
    reason = kDazNoAnswer;
  } else if (lastErr) {
    reason = "version detection failed: " + lastErr.Message();
  } else {
    reason = "version detection failed";
  }
  return {"", std::move(reason), probeOutcome::detectionFailed};
}

detectionResult Daemon::detectBuiltinRuntimes(const Context& ctx) {
  // Taken before the first probe starts: a demotion recorded while the pass runs must survive
  // clearProviderDemotions, because a probe may have looked before it.
  const uint64_t seq = demotionSeqSnapshot();
  const auto table = agents();

  std::mutex passMu;  // guards the four collections below
  std::vector<std::pair<std::string, std::string>> detected;  // provider, version
  std::map<std::string, std::string> skipped;
  detectionResult out;
  {
    // Every row gets its probe: the slot wait does not watch ctx, so a
    // cancelled pass still files an outcome per program (its probes end
    // early on their own).
    WorkerGroup group(kMaxParallelProbes);
    for (const auto& [provider, entry] : *table) {
      // provider and entry are copied because the loop moves on while the task runs. The rest is
      // captured by reference, which holds because the group is waited for before these locals go.
      auto started = group.Go(Background(), [&, provider = provider, entry = entry] {
        probeResult r = probeBuiltinRuntime(ctx, provider, entry);
        // Taken after the probe and not around it, or the probes would run one at a time.
        std::lock_guard lock(passMu);
        if (r.kind == probeOutcome::usable) {
          clearCondemned(provider);
          detected.emplace_back(provider, r.version);
          return;
        }
        skipped[provider] = r.reason;
        // These two kinds must be confirmed over time and count as failures until then.
        // belowMinimum needs no confirmation, and the remaining kinds do not reach
        // confirmCondemned at all.
        const bool condemnable = r.kind == probeOutcome::notExecutable || r.kind == probeOutcome::profileMissing;
        if (r.kind == probeOutcome::belowMinimum ||
            (condemnable && confirmCondemned(static_cast<int>(r.kind), provider, clock->Now()))) {
          out.verdicts[provider] = newRuntimeVerdict(r.kind, r.reason, entry.Path, dazInstallInFlight.load());
        } else {
          out.failures[provider] = r.reason;
        }
      });
      if (!started) {
        // Its probe never ran: it counts as a failed detection of this pass.
        std::lock_guard lock(passMu);
        skipped[provider] = out.failures[provider] = "version detection failed: " + started.error().Message();
      }
    }
    (void)group.Wait();
  }

  setSkippedAgents(std::move(skipped));
  // Tasks finish in any order; sorting by provider gives equal passes equal records.
  std::sort(detected.begin(), detected.end());
  std::vector<std::string> usable;
  usable.reserve(detected.size());
  for (const auto& [provider, version] : detected) usable.push_back(provider);
  clearProviderDemotions(usable, seq);

  for (const auto& [provider, version] : detected) {
    std::string name = providerDisplayName(provider);
    if (!cfg.DeviceName.empty()) name = fmt::format("{} ({})", name, cfg.DeviceName);
    out.records.push_back({{"status", "online"}, {"name", std::move(name)}, {"type", provider}, {"version", version}});
  }
  return out;
}

}  // namespace kelm::daemon
