// Agent versions and launch-path healing: which file an agent entry really
// runs, pinned per provider once its version passed the minimum.

#include "agent/process/command.h"
#include "agent/version.h"
#include "base/gofmt.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/operations.h"
#include "daemon/runtime/agent_executable.h"

namespace kelm::daemon {

namespace {

// This text and the next one go out only as the reason field of the adoption log record, where
// they tell a moved entry point from a search after a loss.
const char kReasonStableEntry[] = "resolved stable entry point for launch";
const char kReasonVanished[] = "re-resolved after pinned path vanished";

// Works on a copy so the command and the other fields of the entry survive a change of path, and
// the caller's entry stays as it was.
AgentEntry withPath(const AgentEntry& entry, const std::string& path) {
  AgentEntry out = entry;
  out.Path = path;
  return out;
}

}  // namespace

// An empty version is still recorded when nothing better is known, which creates the map entry
// hasDetectedAgentVersions looks for. Only a non-empty earlier version is protected from being
// overwritten by an empty one.
void Daemon::setAgentVersion(const std::string& provider, const std::string& version) {
  std::unique_lock lock(versionsMu);
  auto it = agentVersions.find(provider);
  if (version.empty() && it != agentVersions.end() && !it->second.empty()) {
    // A probe that printed nothing says nothing about the program; the
    // version seen before is still the best knowledge.
    logger.Warn("agent CLI reported no version; keeping the previous one",
                {{"provider", provider}, {"previous", it->second}});
    return;
  }
  agentVersions[provider] = version;
}

// Gives an empty string both for a provider never recorded and for one recorded without a version.
std::string Daemon::agentVersion(const std::string& provider) const {
  std::shared_lock lock(versionsMu);
  auto it = agentVersions.find(provider);
  return it == agentVersions.end() ? std::string() : it->second;
}

// Counts records, not usable versions: a single provider stored with an empty version already
// makes this true.
bool Daemon::hasDetectedAgentVersions() const {
  std::shared_lock lock(versionsMu);
  return !agentVersions.empty();
}

// Updates the version of an existing pin and never creates one. The path must still match, so a
// probe result for a program that has since been replaced is dropped instead of being attached to
// its successor.
void Daemon::refreshHealedVersion(const std::string& provider, const std::string& path, const std::string& version) {
  if (version.empty()) return;
  std::unique_lock lock(resolvedPathsMu);
  auto it = resolvedPaths.find(provider);
  if (it == resolvedPaths.end() || it->second.path != path) return;
  it->second.version = version;
}

// Returns a copy taken under the shared lock, so callers can probe files without holding it. The
// pin may change right afterwards, which is why callers ask again inside the single flight.
static std::optional<healedAgent> pinnedAgent(const Daemon& d, const std::string& provider) {
  std::shared_lock lock(d.resolvedPathsMu);
  auto it = d.resolvedPaths.find(provider);
  if (it == d.resolvedPaths.end()) return std::nullopt;
  return it->second;
}

// Tries in order: the program the entry's path launches, the pin, the discovered path itself, and
// last a new search for the command. A usable entry may come back together with a rejection or
// failure in its outcome; resolveAgentEntryForLaunch is what turns those into an error.
resolvedAgentEntry Daemon::resolveAgentEntryWithHeal(const Context& ctx, const std::string& provider,
                                                     const AgentEntry& entry) {
  healOutcome outcome;
  auto launch = ops().launchPath(entry.Path);
  if (!launch) {
    logger.Warn("resolve agent executable for launch failed; keeping discovered path",
                {{"provider", provider}, {"path", entry.Path}, {"error", launch.error()}});
    outcome.failure = launch.error();
  } else {
    auto target = resolveAgentLaunchTarget(ctx, provider, *launch, entry);
    if (target.adopted) {
      const healedAgent adopted = target.outcome.adopted;
      return {withPath(entry, adopted.path), adopted.version, std::move(target.outcome)};
    }
    // Kept although a fallback below may still supply a path, so that a launch can be refused for
    // the reason found here.
    outcome.rejected = target.outcome.rejected;
    outcome.failure = target.outcome.failure;
  }

  if (auto pin = pinnedAgent(*this, provider); pin && agentExecutablePresent(pin->path)) {
    // When only the discovered path failed to resolve (it vanished), the
    // pin is the remedy, not a second failure: carrying that failure on
    // would refuse every launch after an agent program moved.
    if (!launch) outcome.failure = Error();
    outcome.adopted = *pin;
    return {withPath(entry, pin->path), pin->version, std::move(outcome)};
  }
  // The discovered file exists but its launch target was not adopted. The entry stays unchanged,
  // with the last recorded version, and the outcome still carries what went wrong.
  if (agentExecutablePresent(entry.Path)) return {entry, agentVersion(provider), std::move(outcome)};
  if (!entry.Command.empty()) {
    healOutcome heal;
    // Keyed by the provider alone, so simultaneous callers share one search and one version probe.
    // The result starts from a fresh outcome: the failure to resolve the vanished path is not
    // carried into it.
    auto shared = healGroup.Do(ctx, provider, [&] { return healAgentPath(ctx, provider, entry.Command); });
    if (shared) {
      heal = shared->value;
    } else {
      heal.failure = shared.error();
    }
    if (!heal.adopted.path.empty()) {
      const healedAgent adopted = heal.adopted;
      return {withPath(entry, adopted.path), adopted.version, std::move(heal)};
    }
    return {entry, agentVersion(provider), std::move(heal)};
  }
  return {entry, agentVersion(provider), {}};
}

// Checks the target, then looks the entry point up again and accepts the result only if it still
// leads there. If an installer switches it from A to B while A is being probed, the next round
// checks B. The number of rounds is bounded, so an entry point that keeps moving ends in a
// failure.
launchTargetResult Daemon::resolveAgentLaunchTarget(const Context& ctx, const std::string& provider,
                                                    const std::string& launchPath, const AgentEntry& entry) {
  std::string target = launchPath;
  for (int attempt = 0; attempt < kLaunchTargetAttempts; ++attempt) {
    auto pinned = pinnedAgent(*this, provider);
    // A present pin on this very target has already passed its check, so the version probe is
    // skipped.
    if (pinned && pinned->path == target && agentExecutablePresent(target)) return {{*pinned, {}, {}}, true};

    healOutcome step;
    // The NUL cannot occur in a path, so provider and target stay distinct parts. It also keeps
    // these flights apart from healAgentPath's, which use the bare provider as key.
    std::string key = provider;
    key.push_back('\0');
    key += target;
    auto shared = healGroup.Do(ctx, key, [&]() -> healOutcome {
      // Another flight may have adopted this target between the check above and the start of this
      // one; looking again avoids a second probe.
      if (auto again = pinnedAgent(*this, provider); again && again->path == target && agentExecutablePresent(target)) {
        return {*again, {}, {}};
      }
      return adoptAgentPath(ctx, provider, entry.Command, target, kReasonStableEntry);
    });
    if (shared) {
      step = shared->value;
    } else {
      step.failure = shared.error();
    }
    const bool adopted = !step.adopted.path.empty();

    auto now = ops().launchPath(entry.Path);
    // The entry point is gone after the probe. A program that was just adopted is still used;
    // otherwise the new lookup error replaces the outcome of this round.
    if (!now) {
      if (adopted) return {std::move(step), true};
      return {{{}, {}, now.error()}, false};
    }
    if (*now == target) {
      if (adopted) return {std::move(step), true};
      if (pinned && agentExecutablePresent(pinned->path)) {
        // The old pin still runs; the rejection or failure of the new
        // target stays with it, so a launch still refuses a program the
        // installer replaced by one that is too old.
        step.adopted = *pinned;
        // True means there is a program to run, here the old pin, and not that the new target
        // passed.
        return {std::move(step), true};
      }
      return {std::move(step), false};
    }
    // The outcome of this round is dropped, but an adoption it made stays in resolvedPaths.
    target = *now;
  }
  return {{{}, {}, Errorf("installer entry point changed repeatedly while resolving it")}, false};
}

// Runs inside the provider's flight, so it first looks for a pin an earlier flight may have left.
// A command that is not found gives an empty outcome, neither rejection nor failure.
healOutcome Daemon::healAgentPath(const Context& ctx, const std::string& provider, const std::string& command) {
  if (auto pin = pinnedAgent(*this, provider); pin && agentExecutablePresent(pin->path)) return {*pin, {}, {}};
  auto found = reresolveAgentCommand(command);
  if (!found) return {};
  auto launch = ops().launchPath(*found);
  if (!launch) {
    logger.Warn("resolve re-discovered agent executable for launch failed; keeping discovered path",
                {{"provider", provider}, {"path", *found}, {"error", launch.error()}});
    return {{}, {}, launch.error()};
  }
  return adoptAgentPath(ctx, provider, command, *launch, kReasonVanished);
}

// Nothing is recorded until both the probe and the minimum check have passed. A version below the
// minimum comes back as a rejection, while a version that could not be read or validated comes
// back as a failure.
healOutcome Daemon::adoptAgentPath(const Context& ctx, const std::string& provider, const std::string& command,
                                   const std::string& newPath, const std::string& reason) {
  auto version = ops().detectVersion(ctx, agent::NewCommand(newPath, {}));
  if (!version) {
    logger.Warn("re-resolved agent executable failed version detection; keeping pinned path",
                {{"provider", provider}, {"command", command}, {"new_path", newPath}, {"error", version.error()}});
    return {{}, {}, version.error()};
  }
  if (Error err = ops().checkMinVersion(provider, *version)) {
    if (As<agent::BelowMinimumError>(err)) {
      logger.Warn("re-resolved agent executable is below the minimum supported version; not adopting it",
                  {{"provider", provider},
                   {"command", command},
                   {"new_path", newPath},
                   {"version", *version},
                   {"error", err}});
      return {{}, err, {}};
    }
    logger.Warn("re-resolved agent executable version could not be validated; keeping pinned path",
                {{"provider", provider},
                 {"command", command},
                 {"new_path", newPath},
                 {"version", *version},
                 {"error", err}});
    return {{}, {}, err};
  }
  {
    std::unique_lock lock(resolvedPathsMu);
    resolvedPaths[provider] = healedAgent{newPath, *version};
  }
  // If the probe printed nothing, the pin holds the empty version while this call keeps the older
  // one on record.
  setAgentVersion(provider, *version);  // versionsMu only after resolvedPathsMu was released
  logger.Info("adopted resolved agent executable", {{"provider", provider},
                                                    {"command", command},
                                                    {"new_path", newPath},
                                                    {"version", *version},
                                                    {"reason", reason}});
  // The last field is set only for a new adoption; returns that reuse an existing pin leave it
  // out.
  return {{newPath, *version}, {}, {}, true};
}

// A rejection is passed on unwrapped, ahead of any failure, so callers can recognise the
// minimum-version error by its type. Either one refuses the launch even when resolved holds a path
// that could run.
Result<resolvedAgentEntry> Daemon::resolveAgentEntryForLaunch(const Context& ctx, const std::string& provider,
                                                              const AgentEntry& entry) {
  auto resolved = resolveAgentEntryWithHeal(ctx, provider, entry);
  if (resolved.outcome.rejected) return Fail(resolved.outcome.rejected);
  if (resolved.outcome.failure) {
    return Fail(WrapWithText(resolved.outcome.failure,
                             fmt::format("resolve agent executable {} for launch: {}", Quote(entry.Path),
                                         resolved.outcome.failure.Message())));
  }
  return resolved;
}

}  // namespace kelm::daemon
