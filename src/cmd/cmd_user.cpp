// `kelm user profile get|update`: the signed-in person's own profile. Its
// description is what agents are told about the person who started a run.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/transport/client.h"
#include "cli/command.h"
#include "cli/input/command_input.h"
#include "cli/output.h"
#include "cli/input/resolve.h"
#include "cmd/families.h"

namespace kelm::cmd {

namespace {

// Reads and changes the signed-in user's profile through /api/me. Both commands end in
// printProfile, which writes the server's answer as JSON or as a table, so an update shows the
// profile the server returned and not the text that was sent. The update first settles its
// description from the flags, standard input or a file, and creates the API client only once that
// input is accepted. AttachUser builds the command tree and registers the flags that the run
// functions look up by name.
void printUserProfileTable(std::ostream& w, const nlohmann::json& profile) {
  std::string description = cli::strVal(profile, "profile_description");
  if (description.empty()) description = "(not set)";
  // No header row: the first row stands where a header would.
  cli::PrintTable(w, {"ID", cli::strVal(profile, "id")},
                  {{"NAME", cli::strVal(profile, "name")},
                   {"EMAIL", cli::strVal(profile, "email")},
                   {"PROFILE DESCRIPTION", description}});
}

// Prints the answer for get and update alike. It reads the output flag from the command that ran,
// so each command using it registers that flag.
Error printProfile(cli::Command& cmd, const nlohmann::json& profile) {
  if (!profile.is_object()) return Errorf("decode response: answer is {}, expected object", profile.type_name());
  // Only the exact value json selects JSON; other values, and a failed lookup, fall through to the
  // table.
  if (cmd.Flags().GetString("output").value_or("") == "json") {
    if (auto st = cli::PrintJSON(cmd.OutOrStdout(), profile); !st) return st.error();
    return {};
  }
  printUserProfileTable(cmd.OutOrStdout(), profile);
  return {};
}

Error runUserProfileGet(cli::Command& cmd, const std::vector<std::string>&) {
  auto client = cli::newAPIClient(cmd);
  if (!client) return client.error();
  auto [ctx, cancel] = cli::APIContext(cmd.Ctx());
  nlohmann::json profile;
  auto st = client->GetJSON(ctx, "/api/me", &profile, cli::AnswerShape::object);
  // The context is cancelled before the status is examined, so it is released on success and on
  // failure alike.
  cancel();
  if (!st) return Wrap(st.error(), "get user profile");
  return printProfile(cmd, profile);
}

// Sends a PATCH with the one field profile_description. Conflicting or absent input is refused
// before a client is created, so such a call leaves the profile as it was.
Error runUserProfileUpdate(cli::Command& cmd, const std::vector<std::string>&) {
  cli::FlagSet& flags = cmd.Flags();
  const bool clear = flags.GetBool("clear").value_or(false);
  cli::TextFlagValues values;
  values.text = flags.GetString("description").value_or("");
  values.fromStdin = flags.GetBool("description-stdin").value_or(false);
  values.file = flags.GetString("description-file").value_or("");
  values.allowExternalFile = flags.GetBool("allow-external-file").value_or(false);
  // Resolved before the API context is created, so reading standard input or a file does not
  // happen under that context.
  auto description = cli::resolveTextFlag("description", values);
  if (!description) return description.error();

  // Only non-empty text conflicts with --clear: --clear --description "" passes, since both ask
  // for the same result, while --clear --description "hi" is refused.
  if (clear && description->given && !description->text.empty()) {
    return Errorf("--clear cannot be combined with --description / --description-stdin / --description-file");
  }
  // Changed tells an explicit --description "" from a flag left out. The first is a request to
  // empty the description and goes on; the second has nothing to send and ends here.
  if (!clear && !description->given && !flags.Changed("description")) {
    return Errorf("nothing to update; pass --description, --description-stdin, --description-file, or --clear");
  }
  // The inner braces form a key and value pair, so this is a JSON object. Clearing sends the key
  // with an empty string instead of leaving it out.
  nlohmann::json body = {{"profile_description", clear ? std::string() : description->text}};

  auto client = cli::newAPIClient(cmd);
  if (!client) return client.error();
  auto [ctx, cancel] = cli::APIContext(cmd.Ctx());
  nlohmann::json profile;
  auto st = client->PatchJSON(ctx, "/api/me", body, &profile, cli::AnswerShape::object);
  cancel();
  if (!st) return Wrap(st.error(), "update user profile");
  return printProfile(cmd, profile);
}

}  // namespace

void AttachUser(cli::Command& root) {
  cli::Command* user = root.Child("user");
  // The user command may already be in the tree; it is then reused, so the profile commands join
  // its existing children.
  if (!user) user = &root.Add("user", "Work with your user account");
  cli::Command& profile = user->Add("profile", "Get or update your personal profile");

  cli::Command& get = profile.Add("get", "Show your current user profile");
  get.run = runUserProfileGet;
  get.Flags().String("output", "", "table", "Output format: table or json");

  cli::Command& update = profile.Add("update", "Update your user profile (currently: profile description)");
  update.long_desc =
      "Update your user profile.\n\n"
      "The profile description is injected into the briefs of agents whose runs you start, so they know who\n"
      "they are working for. An empty value clears it.\n\n"
      "The description can be given three ways:\n"
      "  --description         inline; the escapes \\n, \\r, \\t and \\\\ are decoded\n"
      "  --description-stdin   read from standard input, preserved verbatim\n"
      "  --description-file    read from a UTF-8 file";
  update.run = runUserProfileUpdate;
  cli::FlagSet& f = update.Flags();
  f.String("description", "", "",
           "New profile description (decodes \\n, \\r, \\t, \\\\; pipe via --description-stdin to preserve literal "
           "backslashes)");
  f.Bool("description-stdin", "", false, "Read description from stdin (preserves multi-line content verbatim)");
  f.String("description-file", "", "",
           "Read description from a UTF-8 file. The path must be inside the current working directory unless "
           "--allow-external-file is set.");
  f.Bool("allow-external-file", "", false,
         "Allow --description-file to read a file outside the current working directory");
  f.Bool("clear", "", false, "Clear the profile description (equivalent to --description \"\")");
  // Registered here as well as on get, because printProfile reads it after an update too.
  f.String("output", "", "table", "Output format: table or json");
}

}  // namespace kelm::cmd
