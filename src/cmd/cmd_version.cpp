// `kelm version`: the build identity as text or JSON.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/update/version.h"
#include "cmd/families.h"

namespace kelm::cmd {

namespace {

// Prints the build's version, commit, date, toolchain and platform to standard output, needing
// neither a server nor a profile. runVersion picks JSON or two lines of text by the output flag,
// which AttachVersion registers with text as the default.
Error runVersion(cli::Command& cmd, const std::vector<std::string>&) {
  std::ostream& out = cmd.OutOrStdout();
  // Only the exact value json takes this branch; other values give the text form.
  if (cmd.Flags().GetString("output").value_or("") == "json") {
    // A generic object: members come out in name order.
    nlohmann::json v = {
        {"version", cli::BuildVersion()}, {"commit", cli::BuildCommit()}, {"date", cli::BuildDate()},
        {"toolchain", cli::BuildToolchain()}, {"os", cli::BuildOS()},      {"arch", cli::BuildArch()},
    };
    if (auto st = cli::PrintJSON(out, v); !st) return st.error();
    return {};
  }
  out << fmt::format("kelm {} (commit: {}, built: {})\n", cli::BuildVersion(), cli::BuildCommit(), cli::BuildDate())
      << fmt::format("toolchain: {}, os/arch: {}/{}\n", cli::BuildToolchain(), cli::BuildOS(), cli::BuildArch());
  out.flush();
  return {};
}

}  // namespace

void AttachVersion(cli::Command& root) {
  // An existing version command is reused; its run function is then replaced by this one.
  cli::Command* c = root.Child("version");
  if (!c) c = &root.Add("version", "Print version information");
  c->run = runVersion;
  c->Flags().String("output", "", "text", "Output format: text or json");
}

}  // namespace kelm::cmd
