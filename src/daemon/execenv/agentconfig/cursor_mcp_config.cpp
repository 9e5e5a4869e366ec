/*
 * Turns a task's managed MCP configuration into the files cursor-agent reads: the project's
 * .cursor/mcp.json and a data directory holding approvals, a trust record and, if asked for,
 * credentials. prepareCursorMcpConfig drives the rest: it finds the project root, parses the
 * servers, writes the project's file, then fills the data directory. One resolved project path
 * feeds the slug, the approval hashes and the trust record, so the three agree only while they
 * share that string. Parsed servers stay raw JSON text in a name-ordered map, which keeps both the
 * written file and the key list in a stable order.
 */
#include "daemon/execenv/agentconfig/cursor_mcp_config.h"

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "daemon/execenv/worktree/file_links.h"
#include "daemon/runtime/canonical_path.h"
#include "platform/file_copy.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/path_rules.h"
#include "platform/real_path.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon::execenv {

namespace {

constexpr std::string_view kApprovalsFile = "mcp-approvals.json";
constexpr std::string_view kTrustFile = ".workspace-trusted";

// The members of a JSON object with their raw values; of duplicate names
// the last wins, as in a decoded map.
Result<std::map<std::string, std::string_view>> rawMembers(std::string_view object) {
  // The map's values are views, so the text passed in has to outlive the result.
  JSONReader r(object);
  auto kind = r.Peek();
  if (!kind) return Fail(kind.error());
  if (*kind != JSONReader::Kind::kObject) {
    return Fail(Errorf("json: cannot unmarshal {} into Go value of type map[string]json.RawMessage",
                       JSONReader::KindName(*kind)));
  }
  if (auto st = r.ObjectBegin(); !st) return Fail(st.error());
  std::map<std::string, std::string_view> members;
  while (true) {
    std::string_view key;
    auto more = r.NextMember(key);
    if (!more) return Fail(more.error());
    if (!*more) break;
    // The name is copied out before Raw moves the reader on to the member's value.
    std::string name(key);
    auto raw = r.Raw();
    if (!raw) return Fail(raw.error());
    members[std::move(name)] = *raw;
  }
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return members;
}

// Host paths throughout: on Windows "\" separates and a volume name leads.
std::string dirOf(const std::string& path) { return platform::DirPath(path); }
std::string baseOf(std::string_view path) {
  // Cleaning first drops a trailing separator, so "/x/mcp-auth.json/" still yields
  // "mcp-auth.json".
  return platform::BaseName(platform::HostPathRules(), platform::CleanPath(path));
}

// path is dir itself or lies below it, lexically.
bool within(const std::string& path, const std::string& dir) {
  const platform::PathRules& rules = platform::HostPathRules();
  // A relative path that has to climb is not local. For dir "/a", the path "/a/b" gives "b" and
  // passes, while "/ab" gives "../ab" and fails, where a plain prefix test would accept it.
  auto rel = rules.Rel(dir, path);
  return rel && rules.IsLocal(*rel);
}

// The project's path as Cursor spells it: resolved through links, but
// without the extended-length prefix of Windows' final path name ("\\?\C:\x"),
// which would make the trust record name a spelling Cursor never uses.
std::string resolvedAbs(const std::string& path) {
  // A path that cannot be resolved is used as given, so a failure here is not reported to the
  // caller.
  std::string resolved = platform::HostLinkFileSystem().FinalPath(path).value_or(path);
  resolved = trimExtendedLengthPrefix(resolved);
  return platform::AbsPath(resolved).value_or(path);
}

}  // namespace

bool hasManagedCursorMcpConfig(std::string_view mcpConfig) {
  std::string_view trimmed = TrimSpace(mcpConfig);
  // An empty object "{}" still counts as managed: it leads to an mcp.json with no servers and an
  // empty approvals list.
  return !trimmed.empty() && trimmed != "null";
}

Result<cursorMcpServers> parseCursorManagedMcpServers(std::string_view mcpConfig) {
  auto wrap = [](const Error& err) { return Fail(Wrap(err, "parse mcp_config json")); };
  // The whole text is checked first, so a syntax error anywhere is reported
  // as such rather than as the shape of what came before it.
  {
    JSONReader check(mcpConfig);
    auto raw = check.Raw();
    if (!raw) return wrap(raw.error());
    // Finish refuses anything left after the first value. The second pass below does not repeat
    // that test, so it relies on this one.
    if (auto st = check.Finish(); !st) return wrap(st.error());
  }
  JSONReader r(mcpConfig);
  cursorMcpServers servers;
  if (!r.TryNull()) {
    auto kind = r.Peek();
    if (!kind) return wrap(kind.error());
    if (*kind != JSONReader::Kind::kObject) {
      return wrap(Errorf("json: cannot unmarshal {} into Go value of type struct", JSONReader::KindName(*kind)));
    }
    if (auto st = r.ObjectBegin(); !st) return wrap(st.error());
    while (true) {
      std::string_view key;
      auto more = r.NextMember(key);
      if (!more) return wrap(more.error());
      if (!*more) break;
      if (!JSONNameEqualFold(key, "mcpServers")) {
        // A member that is not wanted must still be read through, or the next NextMember would
        // start at its value.
        if (auto raw = r.Raw(); !raw) return wrap(raw.error());
        continue;
      }
      if (r.TryNull()) {
        // A null drops what an earlier "mcpServers" member gave. A repeated object does not: its
        // servers are added to those already read, and the later one wins where names match, so
        // {"mcpServers":{"a":{}},"MCPSERVERS":{"b":{}}} yields both a and b.
        servers.clear();
        continue;
      }
      auto kind = r.Peek();
      if (!kind) return wrap(kind.error());
      if (*kind != JSONReader::Kind::kObject) {
        return wrap(JSONReader::Mismatch(*kind, ".mcpServers", "map[string]json.RawMessage"));
      }
      if (auto st = r.ObjectBegin(); !st) return wrap(st.error());
      while (true) {
        std::string_view name;
        auto next = r.NextMember(name);
        if (!next) return wrap(next.error());
        if (!*next) break;
        std::string owned(name);
        auto raw = r.Raw();
        if (!raw) return wrap(raw.error());
        // The text is copied, so the returned map does not depend on mcpConfig staying alive.
        servers[std::move(owned)] = std::string(*raw);
      }
    }
  }
  // Checking waits until everything is read, so only the surviving values count: a null server
  // replaced by a later duplicate passes. With several bad servers, the first in name order is the
  // one reported.
  for (const auto& [name, server] : servers) {
    if (TrimSpace(name).empty()) return Fail(Errorf("mcp server name must not be empty"));
    if (server == "null") return Fail(Errorf("mcp_servers.{} must be a JSON object", name));
    if (auto members = rawMembers(server); !members) return Fail(Wrapf(members.error(), "mcp_servers.{}", name));
  }
  return servers;
}

Result<std::string> marshalCursorMcpConfig(const cursorMcpServers& servers) {
  // The document is built compact and indented once at the end, so the layout each server had in
  // the configuration does not show in the file.
  std::string compact = "{\"mcpServers\":{";
  bool first = true;
  for (const auto& [name, server] : servers) {
    auto body = CompactJSON(server, /*escapeHTML=*/true);
    if (!body) return Fail(Wrap(body.error(), "marshal cursor mcp config"));
    if (!first) compact += ',';
    first = false;
    AppendJSONString(compact, name);
    compact += ':';
    compact += *body;
  }
  compact += "}}";
  std::string out;
  AppendIndentedJSON(out, compact, 2);
  out += '\n';
  return out;
}

Result<std::string> marshalJSONStringifyCompatible(const std::vector<std::pair<std::string, std::string>>& members) {
  // Members go out in the order of the vector, with no sorting. The result is hashed for the
  // approval keys, so a changed order would change the key.
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    auto value = CompactJSON(members[i].second, /*escapeHTML=*/false);
    if (!value) return Fail(value.error());
    if (i > 0) out += ',';
    AppendJSONString(out, members[i].first, /*escapeHTML=*/false);
    out += ':';
    out += *value;
  }
  out += '}';
  return out;
}

Result<std::string> marshalCursorMcpApprovalServer(std::string_view server) {
  // This string must live until the form is built, because the members below are views into it.
  auto compact = CompactJSON(server);
  if (!compact) return Fail(compact.error());
  auto members = rawMembers(*compact);
  if (!members) return Fail(members.error());
  std::vector<std::pair<std::string, std::string>> form;
  auto take = [&](const char* name, bool always) {
    auto it = members->find(name);
    if (it != members->end()) {
      form.emplace_back(name, std::string(it->second));
    } else if (always) {
      form.emplace_back(name, "null");
    }
  };
  // The presence of the member decides, not its value, and "command" wins over "url":
  // {"url":"u","command":"c"} becomes {"command":"c"}. Members outside the chosen list are dropped
  // and so have no effect on the approval key.
  if (members->contains("command")) {
    take("type", false);
    take("command", true);
    take("args", false);
    take("env", false);
    take("cwd", false);
  } else if (members->contains("url")) {
    take("type", false);
    take("url", true);
    take("headers", false);
  } else {
    // With neither member the server keeps its own member order and all its members, so reordering
    // them in the configuration gives a different key.
    return *compact;
  }
  return marshalJSONStringifyCompatible(form);
}

Result<std::vector<std::string>> cursorMcpApprovalKeys(const std::string& projectRoot,
                                                       const cursorMcpServers& servers) {
  const std::string root = QuoteJSON(projectRoot, /*escapeHTML=*/true);
  std::vector<std::string> keys;
  for (const auto& [name, server] : servers) {
    auto form = marshalCursorMcpApprovalServer(server);
    if (!form) return Fail(Wrapf(form.error(), "marshal mcp_servers.{} for cursor approval", name));
    std::string hashed = "{\"path\":" + root + ",\"server\":" + *form + "}";
    keys.push_back(name + "-" + Sha256Hex(hashed).substr(0, 16));
  }
  return keys;
}

std::string cursorProjectRoot(const std::string& workDir, const std::string& stopAt) {
  if (workDir.empty()) return {};
  const std::string start = resolvedAbs(workDir);
  // Both ends go through the same resolution, since the comparisons below look only at the text
  // and would miss a directory reached through a link.
  const std::string stop = stopAt.empty() ? std::string() : resolvedAbs(stopAt);
  // A stop that does not contain the start would never be met on the way up, so it is ignored and
  // the search may run to the file system root.
  const bool bounded = !stop.empty() && within(start, stop);
  std::string dir = start;
  while (true) {
    // This test comes before the look for ".git", so an entry in the stop directory itself does
    // not count. With stop "/e" and start "/e/work/src", a ".git" in "/e/work" returns "/e/work";
    // with none there, the walk reaches "/e" and returns "/e/work/src".
    if (bounded && platform::HostPathRules().SamePathText(dir, stop)) return start;
    // Lstat accepts an entry of any kind, including the plain ".git" file that Git puts in a
    // linked worktree.
    if (platform::Lstat(platform::JoinPath({dir, ".git"}))) return dir;
    std::string parent = platform::DirPath(dir);
    // The root of a file system is its own parent, which ends the walk.
    if (parent == dir) return start;
    dir = std::move(parent);
  }
}

std::string cursorSlugifyPath(std::string_view path) {
  std::string out;
  bool pendingDash = false;
  for (char c : path) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) {
      pendingDash = true;
      continue;
    }
    // The dash is held back until a kept character follows and is skipped while the output is
    // empty, which trims both ends. Distinct paths can share a slug: "/a/b" and "/a-b" both give
    // "a-b".
    if (pendingDash && !out.empty()) out += '-';
    pendingDash = false;
    out += c;
  }
  return out;
}

Status removeCursorMcpAuthFile(const std::string& projectDataDir) {
  auto st = platform::Remove(platform::JoinPath({projectDataDir, kCursorMcpAuthFile}));
  if (!st && !platform::IsNotExist(st.error())) return Fail(Wrap(st.error(), "remove prior cursor mcp auth file"));
  return {};
}

Result<std::string> resolveCursorMcpAuthSource(std::string_view authSource) {
  const std::string_view var = kCursorMcpAuthSourceEnv;
  std::string path(TrimSpace(authSource));
  if (path.empty()) return Fail(Errorf("{} is empty", var));
  // Only the user's own home is expanded; a form such as "~name/x" stays as it is and fails the
  // absolute path test below.
  if (path == "~" || path.starts_with("~/")) {
    auto home = platform::UserHomeDir();
    if (!home) return Fail(Wrapf(home.error(), "resolve {} home directory", var));
    path = path == "~" ? *home : platform::JoinPath({*home, std::string_view(path).substr(2)});
  }
  if (!platform::IsAbsPath(path)) {
    return Fail(Errorf("{} must be an absolute path to {} or its containing Cursor project directory", var,
                       kCursorMcpAuthFile));
  }
  path = platform::CleanPath(path);
  auto info = platform::Stat(path);
  if (!info) return Fail(Wrapf(info.error(), "stat {}", var));
  if (info->IsDir()) {
    path = platform::JoinPath({path, kCursorMcpAuthFile});
    info = platform::Stat(path);
    if (!info) return Fail(Wrapf(info.error(), "stat {} {}", var, kCursorMcpAuthFile));
  }
  // This catches a directory that is itself called mcp-auth.json, whether named directly or found
  // inside the given directory.
  if (info->IsDir()) return Fail(Errorf("{} must resolve to a file, got directory {}", var, path));
  const std::string base = baseOf(path);
  // The name tested is that of the path as given, not of a link's target, so a link called
  // mcp-auth.json may lead to a file with another name.
  if (base != kCursorMcpAuthFile) return Fail(Errorf("{} must point at {}, got {}", var, kCursorMcpAuthFile, base));
  return path;
}

Status copyCursorMcpAuthFile(const std::string& dst, const std::string& src) {
  auto in = platform::OpenRegularFileForRead(src);
  if (!in) return Fail(in.error());
  auto dir = platform::RootedDir::Open(dirOf(dst));
  if (!dir) return Fail(dir.error());
  const std::string name = baseOf(dst);
  // A failure here returns before the clean-up below, so an entry that was already there is not
  // removed by it.
  auto out = dir->CreateExclusive(name, 0600);
  if (!out) return Fail(out.error());
  Status copied = platform::CopyFdContent(*in, src, *out, dst);
  // The close runs even after a failed copy, and its result counts because a write error may
  // surface only then. When both fail, the copy's error is returned.
  Status closed = platform::CloseFd(*out, dst);
  if (!copied || !closed) {
    // Half a credentials file is worse than none: the agent would fail on
    // it instead of asking for a login.
    (void)dir->Remove(name);
    return copied ? closed : copied;
  }
  return {};
}

Status seedCursorMcpAuthFile(const std::string& projectDataDir, const std::string& authSource) {
  auto src = resolveCursorMcpAuthSource(authSource);
  if (!src) return Fail(src.error());
  const std::string dst = platform::JoinPath({projectDataDir, kCursorMcpAuthFile});
  // Any link failure leads to the copy, and its cause is dropped. A link shows later changes to
  // the source file, while a copy keeps the content of this moment.
  if (symlinkFunc()(*src, dst)) return {};
  if (auto st = copyCursorMcpAuthFile(dst, *src); !st) return Fail(Wrap(st.error(), "seed cursor mcp auth file"));
  return {};
}

Result<std::string> prepareCursorMcpConfig(const std::string& root, const std::string& workDir,
                                           std::string_view mcpConfig, const std::string& authSource,
                                           sidecarManifest* manifest) {
  if (!hasManagedCursorMcpConfig(mcpConfig)) return std::string();
  if (root.empty()) return Fail(Errorf("env root is required for managed cursor mcp_config"));
  // Without a work directory the project would be whatever directory the
  // daemon happens to run in.
  if (workDir.empty()) return Fail(Errorf("work directory is required for managed cursor mcp_config"));
  const std::string project = cursorProjectRoot(workDir, root);
  auto servers = parseCursorManagedMcpServers(mcpConfig);
  if (!servers) return Fail(servers.error());

  // The recorder refuses to replace an existing file only when it keeps a
  // manifest; a project's own mcp.json must never be replaced.
  sidecarManifest scratch;
  sidecarManifest* record = manifest != nullptr ? manifest : &scratch;
  const std::string cursorDir = platform::JoinPath({project, ".cursor"});
  if (auto st = recordMkdirAll(cursorDir, 0755, record); !st) return Fail(Wrap(st.error(), "create .cursor dir"));
  auto content = marshalCursorMcpConfig(*servers);
  if (!content) return Fail(content.error());
  if (auto st = recordWriteFile(platform::JoinPath({cursorDir, "mcp.json"}), *content, 0600, record); !st) {
    if (Is(st.error(), errRefuseOverwrite())) {
      return Fail(Errorf("managed cursor mcp_config would overwrite existing .cursor/mcp.json"));
    }
    return Fail(Wrap(st.error(), "write .cursor/mcp.json"));
  }

  const std::string dataDir = platform::JoinPath({root, kCursorDataDir});
  const std::string projectData = platform::JoinPath({dataDir, "projects", cursorSlugifyPath(project)});
  if (auto st = platform::MkdirAll(projectData, 0700); !st) {
    return Fail(Wrap(st.error(), "create cursor project data dir"));
  }
  // This must come before the seeding, whose exclusive creation fails on an existing entry. It
  // also means that a run without an auth source does not keep the file of an earlier run.
  if (auto st = removeCursorMcpAuthFile(projectData); !st) return Fail(st.error());

  auto keys = cursorMcpApprovalKeys(project, *servers);
  if (!keys) return Fail(keys.error());
  // Starting from an explicit array makes an empty server set come out as [] rather than null.
  nlohmann::json approvals = nlohmann::json::array();
  for (const std::string& key : *keys) approvals.push_back(key);
  if (auto st = platform::WriteFileAtomic(platform::JoinPath({projectData, kApprovalsFile}), ToJSON(approvals, 2),
                                          0600);
      !st) {
    return Fail(Wrap(st.error(), "write cursor mcp approvals"));
  }

  // The ordered type keeps the members as inserted; the plain json type would sort them by name.
  nlohmann::ordered_json trust;
  trust["trustMethod"] = "kelm-managed";
  // A fixed time keeps the record's bytes the same from run to run for the same project.
  trust["trustedAt"] = "1970-01-01T00:00:00Z";
  trust["workspacePath"] = project;
  if (auto st = platform::WriteFileAtomic(platform::JoinPath({projectData, kTrustFile}), ToJSON(trust, 2), 0600);
      !st) {
    return Fail(Wrap(st.error(), "write cursor workspace trust"));
  }

  if (!TrimSpace(authSource).empty()) {
    if (auto st = seedCursorMcpAuthFile(projectData, authSource); !st) return Fail(st.error());
  }
  return dataDir;
}

}  // namespace kelm::daemon::execenv
