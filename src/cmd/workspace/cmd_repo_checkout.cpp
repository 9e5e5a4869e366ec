// `kelm repo checkout <url>`: an agent inside a daemon task asks the local
// daemon that runs the task for a checkout of a workspace repository in its
// working directory. The command does no git work itself; it proves it
// belongs to the running task with the task's credential and waits out a
// repository that another operation holds.

#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "cli/output.h"
#include "cmd/workspace/cmd_repo.h"
#include "cmd/root.h"
#include "daemon/repocache/records.h"
#include "net/http_client.h"
#include "net/url_redact.h"
#include "platform/env.h"
#include "platform/real_path.h"

namespace kelm::cmd {

namespace {

// The daemon bounds a checkout's wait for its repository (a clone under way,
// the repository's lock, the mirror's fetch) and then answers with the
// reason or goes on with the mirror as it is; this command
// waits longer than that, with time left for the checkout itself, so that
// the agent reads that reason rather than a transport timeout.
static_assert(kRepoCheckoutDeadline >= daemon::repocache::kRepoSyncWaitLimit + std::chrono::minutes(2));

// A daemon's answer is a short reason or a small record; anything longer is
// not the daemon talking.
constexpr size_t kMaxDaemonAnswerBytes = 1 << 20;

std::string envValue(const char* name) {
  return platform::Getenv(name);
}

// The port goes into the address that the task's credential is sent to, so
// only a plain decimal port is accepted: "1@host" or "80/x" must never turn
// the loopback address into another host's.
std::optional<int> parseDaemonPort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

struct repoCheckoutResult {
  std::string Path;
  std::string BranchName;
  std::string Kept;
  int64_t UncommittedFiles = 0;
  int64_t UnpushedCommits = 0;
  std::string FetchError;
};

// The daemon's checkout record, members matched as Go's decoder matches them
// (letter case ignored; null and missing members read as empty or zero).
Result<repoCheckoutResult> decodeCheckoutResult(std::string_view body) {
  repoCheckoutResult out;
  JSONReader r(body);
  // A member of the wrong kind is named the way Go names it.
  auto expect = [&](JSONReader::Kind want, std::string_view name, std::string_view type) -> Result<bool> {
    auto kind = r.Peek();
    if (!kind) return Fail(kind.error());
    if (*kind == JSONReader::Kind::kNull) {
      r.TryNull();  // null leaves the field empty
      return false;
    }
    if (*kind != want) return Fail(JSONReader::Mismatch(*kind, fmt::format("repoCheckoutResult.{}", name), type));
    return true;
  };
  auto text = [&](std::string_view name, std::string& field) -> Status {
    auto present = expect(JSONReader::Kind::kString, name, "string");
    if (!present) return Fail(present.error());
    return *present ? r.String(field) : Status{};
  };
  auto count = [&](std::string_view name, int64_t& field) -> Status {
    auto present = expect(JSONReader::Kind::kNumber, name, "int");
    if (!present) return Fail(present.error());
    return *present ? r.Int64(field) : Status{};
  };
  Status st = ReadObjectMembers(r, "repoCheckoutResult", [&](std::string_view key) -> Status {
    if (JSONNameEqualFold(key, "path")) return text("path", out.Path);
    if (JSONNameEqualFold(key, "branch_name")) return text("branch_name", out.BranchName);
    if (JSONNameEqualFold(key, "kept")) return text("kept", out.Kept);
    if (JSONNameEqualFold(key, "uncommitted_files")) return count("uncommitted_files", out.UncommittedFiles);
    if (JSONNameEqualFold(key, "unpushed_commits")) return count("unpushed_commits", out.UnpushedCommits);
    if (JSONNameEqualFold(key, "fetch_error")) return text("fetch_error", out.FetchError);
    if (auto raw = r.Raw(); !raw) return Fail(raw.error());
    return {};
  });
  if (!st) return Fail(st.error());
  if (auto fin = r.Finish(); !fin) return Fail(fin.error());
  return out;
}

// Whole seconds, "+5" and "-0" as strconv.Atoi reads them; a number too large
// for 64 bits is still a whole number and later capped.
std::optional<int64_t> wholeSeconds(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n < INT64_MAX / 10) n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

Error runRepoCheckoutCommand(cli::Command& cmd, const std::vector<std::string>& args) {
  repoCheckoutOptions options;
  options.URL = args[0];
  options.Ref = cmd.Flags().GetString("ref").value_or("");
  options.Fresh = cmd.Flags().GetBool("fresh").value_or(false);
  return runRepoCheckout(cmd.Ctx(), repoCheckoutEnv::FromProcess(), options, cmd.OutOrStdout(), cmd.ErrOrStderr());
}

}  // namespace

repoCheckoutEnv repoCheckoutEnv::FromProcess() {
  repoCheckoutEnv env;
  env.Port = envValue("KELM_DAEMON_PORT");
  env.WorkspaceID = envValue("KELM_WORKSPACE_ID");
  env.AgentName = envValue("KELM_AGENT_NAME");
  env.TaskID = envValue("KELM_TASK_ID");
  env.Token = envValue("KELM_TOKEN");
  env.CheckoutMode = envValue("KELM_REPO_CHECKOUT_MODE");
  return env;
}

std::string_view pluralS(int64_t n) { return n == 1 ? "" : "s"; }

Duration repoCheckoutRetryDelay(std::string_view value, TimePoint now) {
  value = TrimSpace(value);
  if (auto n = wholeSeconds(value); n && *n >= 0) {
    if (*n >= std::chrono::duration_cast<std::chrono::seconds>(kRepoCheckoutMaxRetryDelay).count()) {
      return kRepoCheckoutMaxRetryDelay;
    }
    return std::chrono::seconds(*n);
  }
  if (auto at = ParseHTTPDate(value)) {
    Duration d = std::chrono::duration_cast<Duration>(*at - now);
    if (d < Duration::zero()) return Duration::zero();
    return std::min(d, kRepoCheckoutMaxRetryDelay);
  }
  return std::chrono::seconds(1);
}

std::string repoCheckoutSummary(std::string_view url, std::string_view path, std::string_view branch,
                                std::string_view kept, int64_t uncommitted, int64_t unpushed) {
  if (kept.empty()) return fmt::format("Checked out {} \u2192 {} (branch: {})", url, path, branch);
  std::string branchText = branch.empty() ? "detached HEAD" : std::string(branch);
  if (kept == "task_branch") branchText += ", this task's branch";
  return fmt::format(
      "Kept the existing checkout of {} at {} (branch: {}; {} uncommitted file{}, {} unpushed commit{}): nothing "
      "was reset, cleaned, or switched; only remote refs were fetched.\nTo discard its uncommitted changes and "
      "untracked files and start over on a new branch from the latest default branch (or --ref), re-run with "
      "--fresh; commits stay on the old branch, but push any you still need first.",
      url, path, branchText, uncommitted, pluralS(uncommitted), unpushed, pluralS(unpushed));
}

Error runRepoCheckout(const Context& parent, const repoCheckoutEnv& env, const repoCheckoutOptions& options,
                      std::ostream& out, std::ostream& err, Clock& clock) {
  if (env.Port.empty()) {
    return Errorf("KELM_DAEMON_PORT not set (this command is intended to be run by an agent inside a daemon task)");
  }
  std::optional<int> port = parseDaemonPort(env.Port);
  if (!port) return Errorf("KELM_DAEMON_PORT {} is not a valid port", Quote(env.Port));
  if (env.Token.empty()) return Errorf("KELM_TOKEN not set (repo checkout requires the active task credential)");

  auto workdir = platform::HostLinkFileSystem().Getwd();
  if (!workdir) return Wrap(workdir.error(), "get working directory");

  nlohmann::ordered_json body = {
      {"url", options.URL},
      {"workspace_id", env.WorkspaceID},
      {"workdir", *workdir},
      {"ref", options.Ref},
      {"agent_name", env.AgentName},
      {"task_id", env.TaskID},
      {"checkout_mode", std::string(TrimSpace(env.CheckoutMode))},
      {"retry_busy", true},
      {"fresh", options.Fresh},
      {"elapsed_ms", 0},
  };

  net::ClientOptions clientOptions;
  // The daemon listens on the loopback: never through a proxy, and the
  // credential must not follow a redirect anywhere. The overall deadline is
  // the only time limit.
  clientOptions.no_proxy = true;
  clientOptions.follow_redirects = false;
  clientOptions.connect_timeout = Duration::zero();
  clientOptions.tls_handshake_timeout = Duration::zero();
  net::Client client(clientOptions);

  const std::string url = fmt::format("http://127.0.0.1:{}/repo/checkout", *port);
  // On the clock's monotonic reading: a step of the wall clock between
  // attempts must not restart the daemon's bound or spend it at once.
  std::optional<Duration> firstAttempt;
  auto [ctx, cancel] = WithTimeout(parent, kRepoCheckoutDeadline, clock);
  struct CancelOnExit {
    CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{cancel};

  for (;;) {
    // Every attempt says how long ago the first one was: the daemon's bound
    // for the repository's waits runs from there, not from each attempt.
    const Duration now = clock.Monotonic();
    if (!firstAttempt) firstAttempt = now;
    body["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(now - *firstAttempt).count();
    auto encoded = MarshalJSON(body);
    if (!encoded) return Wrap(encoded.error(), "encode request");
    net::Request request = net::Request::JSON("POST", url, std::move(*encoded));
    request.headers.Set("Authorization", "Bearer " + env.Token);
    auto resp = client.Do(ctx, request);
    if (!resp) return Wrap(resp.error(), "connect to daemon");
    auto answer = resp->ReadAll(kMaxDaemonAnswerBytes);
    resp->Close();
    if (!answer) return Wrap(answer.error(), "read daemon checkout response");

    if (resp->status == 503 && resp->headers.Get("X-Kelm-Retryable") == "repo-busy") {
      Duration wait = repoCheckoutRetryDelay(resp->headers.Get("Retry-After"), clock.Now());
      if (auto slept = Sleep(ctx, wait, clock); !slept) return Wrap(slept.error(), "connect to daemon");
      continue;
    }
    if (resp->status != 200) return Errorf("checkout failed: {}", *answer);

    auto result = decodeCheckoutResult(*answer);
    if (!result) return Wrap(result.error(), "parse response");
    out << result->Path << '\n';
    out.flush();
    // The URL may carry credentials (https://user:token@host/...), which
    // the agent's output must not show.
    const std::string shownURL = net::RedactURL(options.URL);
    cli::Printf(err, "{}\n",
                repoCheckoutSummary(shownURL, result->Path, result->BranchName, result->Kept,
                                    result->UncommittedFiles, result->UnpushedCommits));
    if (!result->FetchError.empty()) {
      cli::Printf(err,
                  "Warning: the daemon could not update its copy of {} from the remote ({}); the checkout was made "
                  "from the copy as it was and may not have the latest commits.\n",
                  shownURL, result->FetchError);
    }
    err.flush();
    return {};
  }
}

void attachRepoCheckout(cli::Command& repo) {
  cli::Command& checkout = repo.Add("checkout <url>", "Check out a repository into the working directory");
  checkout.long_desc =
      "Check out a repository into the current working directory as a git worktree made from the local daemon's\n"
      "cache of bare clones. Meant for agents that check out repositories on demand inside a daemon task.\n"
      "\n"
      "Running it again where the repository is already checked out never silently discards work: a checkout\n"
      "with uncommitted changes, untracked files or unpushed commits, or one already on this task's branch, is\n"
      "kept as it is and only its remote refs are fetched.\n"
      "\n"
      "--fresh discards the checkout's uncommitted changes and untracked files and starts over on a new branch;\n"
      "commits stay on the old branch, so push any you still need first.";
  checkout.args = exactArgs(1);
  checkout.run = runRepoCheckoutCommand;
  checkout.define_flags = [](cli::Command& c) {
    c.Flags().String("ref", "", "", "branch, tag, or commit to check out instead of the remote default branch");
    c.Flags().Bool("fresh", "", false,
                   "discard an existing checkout's uncommitted changes and untracked files and start over on a new "
                   "branch from the latest default branch (or --ref); commits stay on the old branch");
  };
}

}  // namespace kelm::cmd
