/*
 * Turns the local files named by `--attachment` into data ready for upload, and ties finished
 * uploads back to texts and id lists. collectLocalAttachments drops URL values, applies the
 * working-directory rule to each remaining path and then reads the file whole, so its caller holds
 * every file before sending one. Once uploads exist, appendAttachmentReferences adds Markdown for
 * those a text does not mention yet. Ids from the quick-create environment variable are parsed as
 * JSON and cleaned by the same merge that joins two id lists. No state is kept between calls, and
 * failures travel up as wrapped errors.
 */
#include "cmd/issue/cmd_issue_attachment.h"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/input/command_input.h"
#include "cli/output.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace kelm::cmd {

bool isHTTPURL(std::string_view text) {
  std::string_view t = TrimSpace(text);
  return t.starts_with("http://") || t.starts_with("https://");
}

Status ensureAttachmentWithinWorkdir(bool allowExternalFile, std::string_view path) {
  if (allowExternalFile) return {};
  auto inside = cli::fileWithinWorkingDir(path);
  if (!inside) return Fail(Wrapf(inside.error(), "resolve --attachment path {}", Quote(path)));
  if (*inside) return {};
  // Existence only picks the message, since both branches fail. An existing outside file can be
  // let through with the override flag; a missing one cannot, so that text steers away from the
  // flag.
  if (cli::pathExists(path)) {
    return Fail(Errorf(
        "--attachment path {} resolves outside the current working directory; attach files generated inside "
        "the run workdir rather than machine-shared paths like /tmp, where another run's stale file can be "
        "attached by mistake. Pass --allow-external-file to override.",
        Quote(path)));
  }
  return Fail(Errorf(
      "--attachment path {} does not exist; it also resolves outside the current working directory, so "
      "--allow-external-file would not make this upload succeed. Generate the file inside the task workdir and "
      "attach that path.",
      Quote(path)));
}

Result<std::vector<pendingAttachment>> collectLocalAttachments(std::ostream& notices, bool allowExternalFile,
                                                               const std::vector<std::string>& values) {
  std::vector<pendingAttachment> out;
  for (const std::string& value : values) {
    if (isHTTPURL(value)) {
      cli::Printf(notices, "Skipping --attachment {}: URLs are not supported here, only local file paths.\n",
                           Quote(value));
      notices.flush();
      continue;
    }
    // The rule runs before the read, so the content of a refused path is not loaded. Returning
    // here also drops the files already collected in out.
    if (auto st = ensureAttachmentWithinWorkdir(allowExternalFile, value); !st) return Fail(st.error());
    // A regular file only: a FIFO or device named here would block the
    // command or never end.
    auto data = platform::ReadRegularFileFollowingLinks(value, kMaxAttachmentBytes);
    if (!data) return Fail(Wrapf(data.error(), "read attachment {}", value));
    out.push_back(pendingAttachment{value, std::move(*data)});
  }
  return out;
}

bool descriptionReferencesAttachment(std::string_view text, const cli::AttachmentResponse& upload) {
  if (text.empty()) return false;
  if (!upload.MarkdownURL.empty() && text.find(upload.MarkdownURL) != std::string_view::npos) return true;
  if (!upload.ID.empty() && text.find("/api/attachments/" + upload.ID) != std::string_view::npos) return true;
  return false;
}

namespace {

// The last element of a file name as the server reports it; either
// separator counts, since the name may come from any system.
std::string_view lastElement(std::string_view name) {
  while (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  // With trailing separators gone, the cut falls before the last real element: "a/b/" becomes "b",
  // and "C:\x\y.png" becomes "y.png". A lone "/" is not stripped by the loop and yields an empty
  // name.
  size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

}  // namespace

std::string appendAttachmentReferences(std::string_view text, const std::vector<cli::AttachmentResponse>& uploads) {
  std::vector<std::string> refs;
  for (const auto& u : uploads) {
    // The test looks at the original text, not at the references gathered so far, so two uploads
    // with the same URL both get one when the text mentions neither.
    if (descriptionReferencesAttachment(text, u)) continue;
    refs.push_back(cli::attachmentMarkdown(lastElement(u.Filename), u.ContentType, u.MarkdownURL));
  }
  if (refs.empty()) return std::string(text);
  std::string joined;
  for (size_t i = 0; i < refs.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += refs[i];
  }
  if (TrimSpace(text).empty()) return joined;
  std::string_view body = text;
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  // Only newlines were stripped, so trailing spaces survive. "Log:\n\n\n" with one reference R
  // gives "Log:\n\nR".
  return std::string(body) + "\n\n" + joined;
}

std::vector<std::string> appendUniqueStrings(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  for (const auto* list : {&a, &b}) {
    for (const std::string& raw : *list) {
      std::string v(TrimSpace(raw));
      // The comparison uses the trimmed value, so " a" and "a" count as one entry. The linear
      // search keeps first-seen order without a second container.
      if (v.empty() || std::find(out.begin(), out.end(), v) != out.end()) continue;
      out.push_back(std::move(v));
    }
  }
  return out;
}

Result<std::vector<std::string>> parseQuickCreateAttachmentIDs(std::string_view raw) {
  std::string_view text = TrimSpace(raw);
  if (text.empty()) return std::vector<std::string>{};
  auto fail = [](Error e) { return Fail(Wrap(std::move(e), "parse KELM_QUICK_CREATE_ATTACHMENT_IDS")); };
  auto j = DecodeJSON(text);
  if (!j) return fail(j.error());
  // One value and nothing after it, as for any whole document.
  if (!nlohmann::json::accept(text)) return fail(Errorf("invalid character after top-level value"));
  if (j->is_null()) return std::vector<std::string>{};
  // An object, a text or a number is refused here, so the loop below indexes a real array.
  if (!j->is_array()) return fail(Errorf("cannot decode {} into a list of texts", j->type_name()));
  std::vector<std::string> ids;
  for (size_t i = 0; i < j->size(); ++i) {
    const auto& e = (*j)[i];
    if (!e.is_string()) return fail(Errorf("element {} is {}, expected string", i, e.type_name()));
    ids.push_back(e.get<std::string>());
  }
  // Merging with an empty first list reuses the trimming and de-duplication: ["x", " x ", ""]
  // gives just "x".
  return appendUniqueStrings({}, ids);
}

Result<std::vector<std::string>> quickCreateAttachmentIDsFromEnv() {
  return parseQuickCreateAttachmentIDs(platform::Getenv("KELM_QUICK_CREATE_ATTACHMENT_IDS"));
}

cli::TextFlagValues readTextFlagValues(cli::Command& cmd, std::string_view base) {
  cli::FlagSet& flags = cmd.Flags();
  const std::string name(base);
  cli::TextFlagValues v;
  // Names are built from base: "content" reads content, content-stdin and content-file. A misspelt
  // base would not fail, it would read as if nothing had been given.
  v.text = flags.GetString(name).value_or("");
  v.fromStdin = flags.GetBool(name + "-stdin").value_or(false);
  v.file = flags.GetString(name + "-file").value_or("");
  if (auto allow = flags.GetBool("allow-external-file")) v.allowExternalFile = *allow;
  return v;
}

Duration uploadCommandTimeout(bool attaching) {
  return attaching ? cli::AtLeastAPITimeout(std::chrono::seconds(60)) : cli::APITimeout();
}

}  // namespace kelm::cmd
