#pragma once
// The skill bundles of a task. The server sends a task's skills by reference
// (the agent's skill_refs: source, id, pinned hash, declared size and file
// count); before the execution environment is prepared, every reference has
// to become a full bundle, from the daemon's skill-bundle cache
// (daemon/workers/skill_bundle_cache.h) or from the server, one reference at a time.
//
// The two steps that touch the daemon are methods of Daemon (daemon.h):
//
//   Status Daemon::ensureTaskSkillBundles(const Context& ctx, Task* task);
//     Success and no change when task is null, has no agent or the agent has
//     no skill references. Otherwise:
//      1. cache pass: for each reference in order, under WithRefLock (task's
//         workspace_id, the reference), Load; a hit goes into the call's
//         table under skillRefKey(source, id), a miss is remembered. A lock
//         failure: "load skill bundle cache: %w".
//      2. server pass: the misses in order through resolveSkillBundle; a
//         success goes into the table under the bundle's own source and id
//         (two references with one source and id both end up with the
//         bundle put there last). The first failure stops the pass (later
//         misses are not fetched) and is returned wrapping both
//         errSkillBundleUnavailable (task/terminal_report.h) and the cause:
//         "skill bundle unavailable: <describeSkillBundleFailure>: <cause>"
//         when isSkillBundleTransferFailure(cause), else "skill bundle
//         unavailable: <cause>". The elapsed time is this reference's own,
//         on the daemon's clock.
//      3. assembly: one bundle per reference, in reference order, replaces
//         the agent's skills; a reference without a table entry fails with
//         "skill bundle missing after resolve: skill_id=%s source=%s
//         hash=%s". On any failure the task is left unchanged; bundles
//         already stored stay in the cache.
//     Runs on the task's worker; several tasks may call it at once (the
//     cache's per-reference locks serialise Load and Store; downloads run
//     outside them, so two tasks missing one reference both fetch it).
//
//   ResolvedSkillBundle Daemon::resolveSkillBundle(const Context& ctx,
//                                                  const Task& task,
//                                                  const SkillRefData& ref);
//     One reference from the server: Client::ResolveSkillBundle (task's
//     runtime_id and id) under a child of ctx limited to
//     skillBundleResolveTimeout(ref.SizeBytes) on the daemon's clock, so
//     both that limit and the caller's (the preparation limit) bound the
//     download and its retries. The answer body is read to at most
//     kMaxBundleAnswerBytes (256 MiB, daemon/api/client.h). The statistics are
//     returned on every path. Then, in order:
//      - identity: the bundle's source and id must be ref's, else "resolve
//        skill bundle returned wrong skill: requested source=%s id=%s, got
//        source=%s id=%s";
//      - integrity: validateSkillBundle against ref itself when ref's source
//        is "plugin" (hash, file count and size must be exactly the pinned
//        ones), otherwise against skillRefFromBundle(bundle) (the bundle
//        must match its own content); failure: "resolve skill bundle
//        returned invalid bundle: skill_id=%s source=%s hash=%s" (the
//        bundle's values). A refused bundle is never stored;
//      - store: Store for the task's workspace under WithRefLock of that
//        check reference. A failure is only the warning "skill bundle cache
//        store failed; continuing with downloaded bundle" (workspace_id,
//        skill_id, source, hash, error) on the daemon's logger.
//
// Everything below is pure (proxyEnvSummary reads the environment) and safe
// for concurrent use.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "daemon/api/client.h"
#include "daemon/api/task_record.h"

namespace kelm::daemon::task {

// The key of a bundle in one call's table: source, one NUL byte, id.
std::string skillRefKey(std::string_view source, std::string_view id);

// The time limit of one reference's download, an allowance of 50 KiB per
// second: 30 s for a size of 0 or less; otherwise sizeBytes / 51200 whole
// seconds (integer division), at least 30 s and at most 300 s.
Duration skillBundleResolveTimeout(int64_t sizeBytes);

// The reference a bundle's own content yields: its id and source, and the
// hash, total size, file count and file references of skillBundleManifest;
// name and description empty.
SkillRefData skillRefFromBundle(const SkillData& bundle);

// Whether a resolve failed in transit rather than by the server's word or
// the content: false for no error and whenever the chain holds a
// requestError (an answer of 400 or more); otherwise true when it holds the
// context's deadline error or a network error (net::TransportError, which
// covers time-outs, cut connections and cancellation); otherwise false (an
// undecodable or oversized answer, a wrong bundle count, a failed check).
bool isSkillBundleTransferFailure(const Error& err);

// The network part of a failed download's message:
//   network error downloading skill %q (id=%s): <progress>; declared skill
//   content size <formatBytes(ref.SizeBytes)>; <proxyEnvSummary>; the skill
//   content is not at fault
// with ref's name and id, and <progress> by the statistics:
//   no answer started: "no successful response from server after D overall";
//   body bytes read:   "received up to <formatBytes(BytesRead)> of response
//                       body data in one attempt; failed after D overall";
//   started, no bytes: "a successful response started but delivered no body
//                       bytes before failing after D overall";
// D is elapsed rounded to the millisecond in the duration form "850ms",
// "2.5s", "1m0.25s".
std::string describeSkillBundleFailure(const TransferStats& stats, Duration elapsed, const SkillRefData& ref);

// "unknown size" below 0; "%d B" below 1024; "%.0f KB" (count / 1024) below
// 1048576; else "%.2f MB" (count / 1048576). 1048575 gives "1024 KB".
std::string formatBytes(int64_t count);

// "proxy configured (NAME)" for the first of HTTPS_PROXY, https_proxy,
// HTTP_PROXY, http_proxy whose value is not blank after trimming white
// space; else "no proxy configured (HTTPS_PROXY unset)". The value itself
// (it may carry credentials) is never part of the text.
std::string proxyEnvSummary();

}  // namespace kelm::daemon::task
