// `kelm update`: replaces the running program with the latest release.

#include <chrono>

#include <fmt/format.h>

#include "base/utf8.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/update/self_update.h"
#include "cli/update/version.h"
#include "cmd/families.h"

namespace kelm::cmd {

namespace {

// Compares the running build with the latest published release and, when they differ, hands that
// release to the download step. runUpdate goes from flag check to release lookup to download,
// writes its progress to the error stream and returns at the first failure. AttachUpdate registers
// the download-timeout flag that runUpdate reads, two minutes by default. withoutV drops one
// leading v from both versions, so v1.4.0 equals 1.4.0.
std::string_view withoutV(std::string_view v) { return v.starts_with('v') ? v.substr(1) : v; }

Error runUpdate(cli::Command& cmd, const std::vector<std::string>&) {
  auto timeout = cmd.Flags().GetDuration("download-timeout");
  if (!timeout) return timeout.error();
  // Zero and negative durations end the command here, before the release source is contacted.
  if (*timeout <= Duration::zero()) return Errorf("download timeout must be greater than zero");

  std::ostream& err = cmd.ErrOrStderr();
  cli::Printf(err, "Current version: {} (commit: {}, built: {})\n", cli::BuildVersion(), cli::BuildCommit(),
              cli::BuildDate());
  err.flush();

  Context ctx = cmd.Ctx();
  auto latest = cli::FetchLatestRelease(ctx);
  if (!latest) {
    cli::Printf(err, "Warning: could not check latest version: {}\n", latest.error().Message());
    err.flush();
    return Errorf("could not determine latest version; check the configured release source");
  }
  const std::string& tag = latest->TagName;
  // The tag comes from the feed and is printed; it must not drive the terminal.
  const std::string shownTag = EscapeTerminalControls(tag);
  // The test is equality, not order: a tag that differs from the build's version goes on to the
  // download.
  if (withoutV(tag) == withoutV(cli::BuildVersion())) {
    err << "Already up to date.\n";
    err.flush();
    return {};
  }
  cli::Printf(err, "Latest version:  {}\n\nDownloading {} from the configured release source...\n", shownTag,
              shownTag);
  err.flush();

  // The download gets the tag as the feed gave it; the escaped copy is for display only.
  auto msg = cli::UpdateViaDownloadWithTimeout(tag, *timeout, ctx);
  if (!msg) return Wrap(msg.error(), "update failed");
  cli::Printf(err, "{}\nUpdate complete.\n", *msg);
  err.flush();
  return {};
}

}  // namespace

void AttachUpdate(cli::Command& root) {
  cli::Command* c = root.Child("update");
  if (!c) c = &root.Add("update", "Update kelm to the latest version");
  c->run = runUpdate;
  c->Flags().Duration("download-timeout", "", std::chrono::minutes(2),
                      "Maximum time to wait for the release archive download");
}

}  // namespace kelm::cmd
