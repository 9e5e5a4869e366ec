#include "daemon/runtime/login_shell.h"

#include <signal.h>

#include <cstdlib>
#include <thread>

#include "agent/process/run_owned.h"
#include "base/context.h"
#include "base/strings.h"
#include "base/thread_start.h"
#include "daemon/fixed_tables.h"
#include "daemon/operations.h"
#include "daemon/runtime/agent_executable.h"
#include "platform/env.h"
#include "platform/io.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/path_rules.h"
#include "platform/process.h"

namespace kelm::daemon {

namespace {

std::string shellGetenv(const char* name) { return platform::Getenv(name); }

bool safeCommandName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

// Keeps the first max bytes and drops the rest; it keeps accepting writes,
// so a noisy shell is not stopped by a broken pipe before it answers.
class cappedBuffer : public platform::Writer {
 public:
  explicit cappedBuffer(std::size_t max) : max_(max) {}
  Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (buf_.size() < max_) buf_.append(data.substr(0, max_ - buf_.size()));
    return data.size();
  }
  std::string String() const {
    std::lock_guard lock(mu_);
    return buf_;
  }

 private:
  mutable std::mutex mu_;
  std::string buf_;
  std::size_t max_;
};

// Runs the shell to its end as a whole tree that dies with it.
//
// POSIX: an interactive shell that shares the daemon's controlling terminal
// while sitting in a process group of its own (as an owned tree would) is
// a background job: it stops itself trying to take the terminal and would
// only ever end at the time limit. So the shell starts in a session of its
// own, without a terminal; the session is also its process group, which is
// killed when the run is cancelled and again after it ended, so nothing
// its start-up files forked outlives the lookup.
Status runDetachedFromTerminal(platform::Cmd& cmd) {
#ifdef _WIN32
  return agent::runOwned(cmd, nullptr);
#else
  cmd.SysProcAttr.new_session = true;
  platform::Cmd* self = &cmd;
  cmd.Cancel = [self]() -> Error {
    auto st = platform::SignalProcessGroup(self->Pid(), SIGKILL);
    return st ? Error() : st.error();
  };
  if (auto st = cmd.Start(); !st) return st;
  auto waited = cmd.Wait();
  (void)platform::SignalProcessGroup(cmd.Pid(), SIGKILL);
  return waited;
#endif
}

}  // namespace

shellResolvedTable parseLoginShellOutput(std::string_view output) {
  shellResolvedTable out;
  std::string_view rest = TrimSpace(output);
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string name(line.substr(0, tab));
    std::string path(TrimSpace(line.substr(tab + 1)));
    if (path.empty() || !platform::IsAbsPath(path) || !platform::LookPath(path)) continue;
    out[name] = path;
  }
  return out;
}

shellResolvedTable resolveCommandsViaLoginShellWith(const std::string& shell, const std::vector<std::string>& names,
                                                    std::chrono::nanoseconds limit, Clock& clock) {
  if (names.empty() || shell.empty()) return {};
  // SHELL is a host path ("\" separates too on Windows).
  if (!isTrustedLoginShell(platform::BaseName(platform::HostPathRules(), shell))) return {};
  std::vector<std::string> kept;
  for (const auto& n : names) {
    if (safeCommandName(n)) kept.push_back(n);
  }
  if (kept.empty()) return {};

  auto [ctx, cancel] = WithTimeout(Background(), limit, clock);
  auto cmd = platform::Cmd::CommandContext(ctx, shell, {"-ilc", buildLoginShellResolveScript(kept)});
  cmd->WaitDelay = kLoginShellPipeWait;
  auto out = std::make_shared<cappedBuffer>(kLoginShellOutputCap);
  cmd->Stdout = out;
  auto st = runDetachedFromTerminal(*cmd);
  cancel();
  if (!st) return {};
  return parseLoginShellOutput(out->String());
}

shellResolvedTable resolveCommandsViaLoginShell(const std::vector<std::string>& names) {
  return resolveCommandsViaLoginShellWith(std::string(TrimSpace(shellGetenv("SHELL"))), names, kLoginShellLimit);
}

std::string shellResolveEnvKey() {
  std::string key = shellGetenv("PATH");
  key += '\0';
  key += shellGetenv("SHELL");
  key += '\0';
  key += shellGetenv("HOME");
  return key;
}

bool executableCandidate(const std::string& path) {
  auto info = platform::Stat(path);
  if (!info || info->IsDir()) return false;
  return platform::LookPath(path).has_value();
}

shellResolvedTable shellResolveCache::get() {
  std::unique_lock lock(mu_);
  std::string key = shellResolveEnvKey();
  TimePoint now = clock_.Now();
  while (true) {
    if (cached_ && cached_->key == key && now - cached_->at < kTTL) return cached_->table;
    if (!running_) break;
    if (background_) {
      answeredWithout_ = true;
      return {};
    }
    ended_.wait(lock);
    key = shellResolveEnvKey();
    now = clock_.Now();
  }
  running_ = true;
  if (background_) {
    ++threads_;
    auto started = StartThread([this, key, now] {
      run(key, now);
      // The last touch of this object: await() (and so the destructor)
      // returns only once the count is back to zero, under the lock.
      std::lock_guard done(mu_);
      --threads_;
      ended_.notify_all();
    });
    if (started) {
      answeredWithout_ = true;
      started->detach();
      return {};
    }
    // No thread for the run: this caller waits for the answer after all,
    // as outside the background mode (the others answer without it).
    --threads_;
  }
  lock.unlock();
  run(key, now);
  lock.lock();
  return cached_ ? cached_->table : shellResolvedTable{};
}

void shellResolveCache::run(std::string key, TimePoint at) {
  shellResolvedTable table;
  if (const auto& resolve = ops().loginShellResolve) table = resolve(agentCommandNames());
  std::function<void()> done;
  {
    std::lock_guard lock(mu_);
    cached_ = entry{std::move(table), std::move(key), at};
    if (answeredWithout_ && onDone_) {
      done = onDone_;
      answeredWithout_ = false;
    }
    running_ = false;
    ended_.notify_all();
  }
  if (done) done();
}

void shellResolveCache::setBackground(std::function<void()> onDone) {
  std::function<void()> now;
  {
    std::lock_guard lock(mu_);
    background_ = true;
    onDone_ = std::move(onDone);
    if (answeredWithout_ && !running_) {
      answeredWithout_ = false;
      now = onDone_;
    }
  }
  if (now) now();
}

bool shellResolveCache::inBackground() {
  std::lock_guard lock(mu_);
  return background_;
}

bool shellResolveCache::pending() {
  std::lock_guard lock(mu_);
  return running_;
}

void shellResolveCache::await() {
  std::unique_lock lock(mu_);
  ended_.wait(lock, [this] { return !running_ && threads_ == 0; });
}

bool shellResolveCache::await(const Context& ctx) {
  // Registered before the lock is taken: a context already done runs the
  // callback on this thread at once.
  DoneRegistration reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    ended_.notify_all();
  });
  std::unique_lock lock(mu_);
  ended_.wait(lock, [&] { return (!running_ && threads_ == 0) || ctx.Done(); });
  return !running_ && threads_ == 0;
}

shellResolveCache& processShellResolveCache() {
  // Never destroyed: a background run may outlive main.
  static auto* cache = new shellResolveCache();
  return *cache;
}

shellResolvedTable cachedShellResolvedAgents() { return processShellResolveCache().get(); }

}  // namespace kelm::daemon
