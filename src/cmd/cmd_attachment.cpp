// `kelm attachment`: files between the local disk and the service. An agent
// in a chat task uploads files that the service binds to its reply; any
// attachment can be downloaded by id.

#include <system_error>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "cli/input/command_input.h"
#include "cli/output.h"
#include "cmd/answer.h"
#include "cmd/cmd_attachment.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/issue/cmd_issue_attachment.h"
#include "cmd/families.h"
#include "cmd/root.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/path_rules.h"

namespace kelm::cmd {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Uploads and downloads move up to 100 MiB: the usual API deadline is too
// short for that on a slow line.
Duration attachmentTimeout() { return cli::AtLeastAPITimeout(std::chrono::seconds(60)); }

// Sends one local file to a chat task and prints its id, name, link and markdown. The task id and
// the path are checked before the file is read, so a wrong call costs no upload.
Error runAttachmentUpload(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd, attachmentTimeout());
  if (!req) return req.error();
  issueRequest& r = **req;
  std::string taskID = cmd.Flags().GetString("task").value_or("");
  // The flag wins over the client's own task id. An empty --task counts as not given and falls
  // back too.
  if (taskID.empty()) taskID = r.client.TaskID;
  if (taskID.empty()) {
    return Errorf("no chat task in context: run inside a chat task (KELM_TASK_ID set) or pass --task <id>");
  }
  const std::string& path = args[0];
  if (isHTTPURL(path)) return Errorf("upload accepts a local file path, not a URL: {}", path);
  // The whole file is held in memory for the upload, and kMaxAttachmentBytes bounds how much that
  // can be.
  auto data = platform::ReadRegularFileFollowingLinks(path, kMaxAttachmentBytes);
  if (!data) return Wrapf(data.error(), "read file {}", path);
  auto uploaded = r.client.UploadChatAttachment(r.ctx, *data, path, taskID);
  if (!uploaded) return Wrap(uploaded.error(), "upload attachment");
  // The path is local, so the host's separators apply here, unlike for the stored names in
  // attachmentFileName.
  std::string name = platform::BaseName(platform::HostPathRules(), path);
  std::string markdown = cli::attachmentMarkdown(name, uploaded->ContentType, uploaded->MarkdownURL);
  // Progress goes to standard error, so standard output holds nothing but the JSON and can be
  // piped to a parser.
  cli::Printf(cmd.ErrOrStderr(), "Uploaded: {}\n", name);
  cmd.ErrOrStderr().flush();
  // ordered_json keeps the members in this order; the plain json type would sort them by key.
  ordered_json out = {
      {"id", uploaded->ID}, {"filename", name}, {"markdown_url", uploaded->MarkdownURL}, {"markdown", markdown}};
  if (auto st = cli::PrintJSON(cmd.OutOrStdout(), out); !st) return st.error();
  return {};
}

// Works in two requests: the first reads the attachment's record, the second fetches the content
// from the address in it. The file is written only after both have succeeded.
Error runAttachmentDownload(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd, attachmentTimeout());
  if (!req) return req.error();
  issueRequest& r = **req;
  const std::string& id = args[0];
  json record;
  // The id comes from the command line and is escaped, so that a slash in it does not start
  // another path segment.
  if (auto st = r.client.GetJSON(r.ctx, "/api/attachments/" + PathEscape(id), &record, cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "get attachment");
  }
  if (Error e = checkObjectAnswer(record)) return Wrap(e, "get attachment");
  std::string url = cli::strVal(record, "download_url");
  if (url.empty()) return Errorf("attachment has no download URL");
  // The name is settled before the download, so a record that gives no usable name fails without
  // moving the content.
  auto name = attachmentFileName(cli::strVal(record, "filename"), id);
  if (!name) return name.error();

  auto content = r.client.DownloadFile(r.ctx, url);
  if (!content) return Wrap(content.error(), "download file");
  // Only now that the content is here: a failed fetch leaves no directory.
  std::string dir = cmd.Flags().GetString("output-dir").value_or(".");
  // An explicitly empty --output-dir creates nothing and leaves the bare name, which means the
  // current directory.
  if (!dir.empty()) {
    if (auto st = platform::MkdirAll(dir, 0755); !st) return Wrap(st.error(), "create output directory");
  }
  std::string target = dir.empty() ? *name : platform::HostPathRules().Join(dir, *name);
  if (auto st = platform::WriteFileAtomic(target, *content, 0644); !st) return Wrap(st.error(), "write file");
  auto abs = platform::AbsPath(target);
  // The file is already written by now, so failing to make the path absolute only changes what is
  // shown and is not an error.
  std::string shown = abs ? *abs : target;
  cli::Printf(cmd.ErrOrStderr(), "Downloaded: {}\n", shown);
  cmd.ErrOrStderr().flush();
  // The id comes from the record, not from the argument, and strVal makes the size a JSON string,
  // not a number.
  ordered_json out = {
      {"id", cli::strVal(record, "id")}, {"filename", *name}, {"path", shown}, {"size", cli::strVal(record, "size_bytes")}};
  if (auto st = cli::PrintJSON(cmd.OutOrStdout(), out); !st) return st.error();
  return {};
}

// One element that stays inside the directory it is joined to.
bool plainElement(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Both slashes are refused on every host, so a backslash is not accepted on POSIX systems
  // either, where it is an ordinary character. The host's own rules are applied last.
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  return platform::HostPathRules().IsLocal(name);
}

}  // namespace

// Picks the local file name: the last element of the stored name, else the id, else an error. A
// stored "C:\docs\a.png" or "docs/a.png" gives "a.png"; a stored ".." or an empty name falls back
// to the id, which has to pass the same check.
Result<std::string> attachmentFileName(std::string_view stored, std::string_view id) {
  // The stored name comes from whoever uploaded the file: either slash
  // separates, a drive prefix is dropped, and ".." never names the parent.
  std::string name = stored.empty() ? std::string() : platform::BaseName(platform::WindowsPathRules(), stored);
  if (plainElement(name)) return name;
  if (plainElement(id)) return std::string(id);
  return Fail(Errorf("attachment {} has no usable file name; the id cannot name a file either", Quote(id)));
}

void AttachAttachment(cli::Command& root) {
  // Reuses an "attachment" command that is already on the root, so that the subcommands join it
  // instead of forming a second one.
  cli::Command* attachment = root.Child("attachment");
  if (!attachment) attachment = &root.Add("attachment", "Work with attachments");

  cli::Command& download = attachment->Add("download <attachment-id>", "Download an attachment to a local file");
  download.long_desc = "Download an attachment by its ID to a local file.";
  download.example =
      "  # Into the current directory\n"
      "  kelm attachment download 3f2c9a10-5b7e-4c1d-9a8f-0e6d2b4c7a15\n"
      "\n"
      "  # Into a directory inside the working directory (keep agent downloads out of the system\n"
      "  # temporary directory and other paths shared across the machine)\n"
      "  kelm attachment download 3f2c9a10-5b7e-4c1d-9a8f-0e6d2b4c7a15 -o ./attachments";
  // The run function reads args[0] without looking at the count; this rule guarantees that it is
  // there. The same holds for upload.
  download.args = exactArgs(1);
  download.run = runAttachmentDownload;
  download.define_flags = [](cli::Command& c) {
    c.Flags().String("output-dir", "o", ".", "Directory to save the downloaded file");
  };

  cli::Command& upload = attachment->Add("upload <path>", "Upload a file to attach to your chat reply");
  upload.long_desc =
      "Upload a file to attach to your chat reply. Meant for agents running inside a chat task: the server binds\n"
      "the file to the reply when the task completes, where it shows as an attachment card.\n"
      "\n"
      "The printed markdown snippet may be pasted on a line of its own in the reply: \"!file[name](url)\" gives a\n"
      "card for files, \"![name](url)\" an inline image.\n"
      "\n"
      "The task id comes from KELM_TASK_ID, which the daemon sets inside a task, unless --task is given.";
  upload.example = "  kelm attachment upload ./chart.png";
  upload.args = exactArgs(1);
  upload.run = runAttachmentUpload;
  upload.define_flags = [](cli::Command& c) {
    // The default stays empty so that runAttachmentUpload can tell that no task was given and use
    // the client's.
    c.Flags().String("task", "", "", "Chat task id to attach to (defaults to KELM_TASK_ID)");
  };
}

}  // namespace kelm::cmd
