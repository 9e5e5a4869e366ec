#pragma once
// The `repo` family: the workspace's repository registry (`list`, `add`,
// `remove`, in cmd_repo.cpp) and `checkout`, with which an agent inside a
// daemon task asks the local daemon for a checkout (cmd_repo_checkout.cpp).
// What the checkout's tests reach in-process is declared here; the commands
// themselves are attached by AttachRepo (families.h).

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/command.h"

namespace kelm::cmd {

// ---- registry ----

// One registry entry; an empty description is left out of the JSON form.
struct workspaceRepo {
  std::string URL;
  std::string Description;
};

// The URLs a registry command works on: the --url values in the order given
// (each taken whole, commas included), then the positional arguments; each
// trimmed, repeats dropped (first occurrence kept). Fails with "at least one
// repository URL is required" when there is none and with "repository URL
// cannot be empty" when any of them trims to nothing.
Result<std::vector<std::string>> repoURLsFromArgsAndFlags(cli::Command& cmd, const std::vector<std::string>& args);

// ---- checkout ----

// The task's environment as the daemon sets it for an agent, read once.
struct repoCheckoutEnv {
  std::string Port;          // KELM_DAEMON_PORT
  std::string Token;         // KELM_TOKEN
  std::string WorkspaceID;   // KELM_WORKSPACE_ID
  std::string AgentName;     // KELM_AGENT_NAME
  std::string TaskID;        // KELM_TASK_ID
  std::string CheckoutMode;  // KELM_REPO_CHECKOUT_MODE, as read

  // The process's variables; unset ones read as empty.
  static repoCheckoutEnv FromProcess();
};

struct repoCheckoutOptions {
  std::string URL;  // the argument, untrimmed
  std::string Ref;  // --ref as typed
  bool Fresh = false;
};

// The longest a whole checkout may take, attempts and waits included, and
// the longest single wait between attempts.
inline constexpr Duration kRepoCheckoutDeadline = std::chrono::minutes(5);
inline constexpr Duration kRepoCheckoutMaxRetryDelay = std::chrono::seconds(30);

// Runs `repo checkout`: POSTs the request to the daemon's "/repo/checkout"
// on 127.0.0.1:env.Port with the task's bearer credential, asks again while
// the daemon answers that the repository is busy (each attempt carries
// "elapsed_ms", the time since the first on the clock's monotonic reading,
// so that the daemon bounds the whole checkout rather than each attempt),
// and on success writes the checkout's path and a newline to out and the
// summary and a newline to err, followed by a warning line when the daemon
// could not update its mirror ("fetch_error"): the checkout may then be
// stale. Both show the URL with its credentials masked.
// The 5-minute deadline and every wait run on clock. Errors, in the order
// checked: "KELM_DAEMON_PORT not set (…)", "KELM_DAEMON_PORT %q is not a
// valid port" (anything but a decimal port from 1 to 65535), "KELM_TOKEN not
// set (…)", "get working directory: %w", then per attempt "connect to
// daemon: %w" (transport failure, or the deadline or parent's cancellation,
// also during a wait), "read daemon checkout response: %w" (an answer body
// over 1 MiB included), "parse response: %w" (a 200 whose body is not the
// answer record) and "checkout failed: %s" with the body of any other answer.
// Nothing is sent before the environment checks pass. Blocks the caller.
Error runRepoCheckout(const Context& parent, const repoCheckoutEnv& env, const repoCheckoutOptions& options,
                      std::ostream& out, std::ostream& err, Clock& clock = RealClock());

// The wait before the next attempt after a busy answer, from its
// "Retry-After" value (white space trimmed): a whole number of seconds n >= 0
// waits n s; an HTTP date (ParseHTTPDate) waits until then; both at least 0
// and at most 30 s. Anything else (empty, negative, a word) waits 1 s.
Duration repoCheckoutRetryDelay(std::string_view value, TimePoint now);

// The line that says on standard error what the checkout did: "Checked out
// <url> → <path> (branch: <branch>)" for a new or reset checkout, else the
// two-line text about a kept one (its branch, "detached HEAD" when none, and
// ", this task's branch" when kept is "task_branch"; its counts of
// uncommitted files and unpushed commits; how to start over with --fresh).
std::string repoCheckoutSummary(std::string_view url, std::string_view path, std::string_view branch,
                                std::string_view kept, int64_t uncommitted, int64_t unpushed);

// "" for exactly 1, else "s".
std::string_view pluralS(int64_t n);

// `repo checkout <url>` under the family's node (cmd_repo_checkout.cpp).
void attachRepoCheckout(cli::Command& repo);

}  // namespace kelm::cmd
