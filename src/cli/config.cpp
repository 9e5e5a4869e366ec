/*
 * Finds, reads and writes the JSON configuration of a CLI profile. ProfilePath turns a profile
 * name into a place under the configuration root, which is worked out from the environment on each
 * call and not cached. Loading reads that file and decodes it member by member; saving creates the
 * directories, encodes into a temporary file and renames it over the old one. Decoding ignores
 * unknown keys and the case of field names but is strict about types. Encoding leaves out empty
 * values, so an absent field and a default one mean the same, except for the optional ones.
 */
#include "cli/config.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"

namespace kelm::cli {

namespace {

using ojson = nlohmann::ordered_json;

// Folds A to Z only; other bytes, including those of multi-byte characters, must be equal.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The default branch takes signed, unsigned and floating numbers together, as the error texts do
// not tell them apart.
const char* TypeName(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::string: return "string";
    case ojson::value_t::boolean: return "bool";
    case ojson::value_t::array: return "array";
    case ojson::value_t::object: return "object";
    case ojson::value_t::null: return "null";
    default: return "number";
  }
}

// Follows the wording of Go's JSON decoder: true in server_url gives "json: cannot unmarshal bool
// into Go struct field CLIConfig.server_url of type string".
Error Mismatch(const ojson& v, std::string_view field, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into Go struct field {} of type {}", TypeName(v), field,
                want);
}

// Decodes one object member by member, matching keys without regard to case;
// a later key for the same field overrides an earlier one, as documents are
// read in order.
class Reader {
 public:
  // Keeps a reference, so the object must outlive the reader.
  explicit Reader(const ojson& obj) : obj_(obj) {}

  // Goes through the whole object without stopping at the first match, so
  // {"token":"a","Token":"b"} assigns "a" and then "b". A key that is absent is no error and
  // leaves the target at its default. The first failing assignment ends the scan.
  template <class F>
  Status Field(std::string_view key, F&& assign) {
    for (auto it = obj_.begin(); it != obj_.end(); ++it) {
      if (!EqualFoldASCII(it.key(), key)) continue;
      if (Status st = assign(it.value()); !st) return st;
    }
    return {};
  }

 private:
  const ojson& obj_;
};

Status String(const ojson& v, std::string& out, std::string_view field) {
  // Null leaves the target as it is: {"token":"a","TOKEN":null} still gives "a". Bool and Int
  // below treat null the same way.
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(Mismatch(v, field, "string"));
  out = v.get<std::string>();
  return {};
}

Status Bool(const ojson& v, bool& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return Fail(Mismatch(v, field, "bool"));
  out = v.get<bool>();
  return {};
}

Status Int(const ojson& v, long long& out, std::string_view field) {
  if (v.is_null()) return {};
  if (v.is_number_integer()) {
    out = v.get<long long>();
    return {};
  }
  // A number written as a fraction is refused even when it is whole, so 5 is accepted and 5.0 is
  // not.
  if (v.is_number_float()) {
    return Fail(Errorf("json: cannot unmarshal number {} into Go struct field {} of type int",
                       FormatFloatG(v.get<double>()), field));
  }
  return Fail(Mismatch(v, field, "int"));
}

// Null removes the override, while an empty object creates one with empty fields.
Status DecodeOpenClaw(const ojson& v, std::optional<OpenClawOverride>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_object()) return Fail(Mismatch(v, "CLIConfig.backends.openclaw", "cli.OpenClawOverride"));
  // Starts from what an earlier key has set, so two spellings of the key merge: one with state_dir
  // and a later one with binary_path give both. The work is done on a copy, and out changes only
  // when the whole object has decoded.
  OpenClawOverride o = out.value_or(OpenClawOverride{});
  Reader r(v);
  if (auto st = r.Field("binary_path", [&](const ojson& x) { return String(x, o.BinaryPath, "CLIConfig.backends.openclaw.binary_path"); }); !st) return st;
  if (auto st = r.Field("state_dir", [&](const ojson& x) { return String(x, o.StateDir, "CLIConfig.backends.openclaw.state_dir"); }); !st) return st;
  if (auto st = r.Field("cli_timeout", [&](const ojson& x) { return String(x, o.CLITimeout, "CLIConfig.backends.openclaw.cli_timeout"); }); !st) return st;
  out = std::move(o);
  return {};
}

Status DecodeBackends(const ojson& v, std::optional<BackendOverrides>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_object()) return Fail(Mismatch(v, "CLIConfig.backends", "cli.BackendOverrides"));
  // Merges with earlier values and works on a copy in the same way as DecodeOpenClaw, one level
  // up.
  BackendOverrides b = out.value_or(BackendOverrides{});
  if (auto st = Reader(v).Field("openclaw", [&](const ojson& x) { return DecodeOpenClaw(x, b.OpenClaw); }); !st) return st;
  out = std::move(b);
  return {};
}

Status DecodeOverrides(const ojson& v, std::map<std::string, std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) {
    return Fail(Mismatch(v, "CLIConfig.profile_command_overrides", "map[string]string"));
  }
  // The keys here are data and not field names, so they are taken exactly as written, and "A" and
  // "a" are two entries. Entries from an earlier key stay unless the same name comes again.
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Null is refused as a value here, unlike in the plain string fields.
    if (!it.value().is_string()) {
      return Fail(Mismatch(it.value(), "CLIConfig.profile_command_overrides", "string"));
    }
    out[it.key()] = it.value().get<std::string>();
  }
  return {};
}

// A temporary name in the same directory: ".config-<random>.json.tmp".
std::string TempName() {
  // Two 32-bit draws form one 64-bit number, which makes a clash unlikely; SaveCLIConfigForProfile
  // still handles one.
  std::random_device rd;
  return ".config-" + std::to_string((uint64_t(rd()) << 32) | rd()) + ".json.tmp";
}

}  // namespace

// The environment variable wins over the home directory, and a value of blanks counts as unset.
// The flag in the result tells callers which case applies, as it changes both the directory layout
// and the permissions.
Result<ConfigRoot> kelmConfigRoot() {
  std::string root(TrimSpace(platform::Getenv(kTaskConfigRootEnv)));
  if (!root.empty()) {
    // The cleaned form matters later: RestrictTaskLocalDirs finds the root by comparing path
    // strings.
    std::string cleaned = platform::CleanPath(root);
    // A relative root would point to a different place whenever the working directory changed.
    if (!platform::IsAbsPath(cleaned)) {
      return Fail(Errorf("{} must be an absolute path", kTaskConfigRootEnv));
    }
    return ConfigRoot{cleaned, true};
  }
  auto home = platform::UserHomeDir();
  if (!home) return Fail(home.error());
  if (!platform::IsAbsPath(*home)) return Fail(Errorf("$HOME {} is not an absolute path", Quote(*home)));
  // The home directory must already exist; otherwise a save would create it along with the missing
  // parents. A root from the environment is not checked this way and may be created by the first
  // save.
  auto info = platform::Stat(*home);
  if (!info) return Fail(Wrap(info.error(), "$HOME is not usable"));
  if (!info->IsDir()) return Fail(Errorf("$HOME {} is not a directory", Quote(*home)));
  return ConfigRoot{*home, false};
}

namespace {

// A profile name becomes one directory name below "profiles", so it must be a single plain path
// component. The name ".." would lead back to the root itself, and "a/b" would make nested
// directories. Both slashes are refused on any platform. The empty name is valid and stands for
// the default profile.
bool badProfileName(const std::string& profile) {
  if (profile.empty()) return false;
  for (char c : profile) {
    unsigned char b = static_cast<unsigned char>(c);
    // Control characters, including line breaks and DEL, are refused.
    if (b < 0x20 || b == 0x7f) return true;
  }
  return profile == "." || profile == ".." || platform::IsAbsPath(profile) ||
         profile.find_first_of("/\\") != std::string::npos || platform::CleanPath(profile) != profile;
}

}  // namespace

// Applies the same rule as validateProfileName; just the error text differs.
Status validateTaskLocalProfile(const std::string& profile) {
  if (badProfileName(profile)) {
    return Fail(Errorf("invalid task-local Tevalon profile name {}", Quote(profile)));
  }
  return {};
}

Status validateProfileName(const std::string& profile) {
  if (badProfileName(profile)) return Fail(Errorf("invalid Tevalon profile name {}", Quote(profile)));
  return {};
}

namespace {

// With a task-local root /r, profile "dev" gives /r/profiles/dev and the empty name gives /r. With
// a home of /h they are /h/.kelm/profiles/dev and /h/.kelm. The name is checked before it is
// joined to a path. Errors go back without a prefix, as the two callers add their own.
Result<std::string> ProfilePath(const std::string& profile, bool file) {
  auto root = kelmConfigRoot();
  if (!root) return Fail(root.error());
  std::string dir;
  if (root->taskLocal) {
    if (auto st = validateTaskLocalProfile(profile); !st) return Fail(st.error());
    dir = profile.empty() ? root->path : platform::JoinPath({root->path, "profiles", profile});
  } else {
    if (auto st = validateProfileName(profile); !st) return Fail(st.error());
    dir = profile.empty() ? platform::JoinPath({root->path, ".kelm"})
                          : platform::JoinPath({root->path, ".kelm", "profiles", profile});
  }
  return file ? platform::JoinPath({dir, "config.json"}) : dir;
}

}  // namespace

Result<std::string> ProfileDir(const std::string& profile) {
  auto p = ProfilePath(profile, false);
  if (!p) return Fail(Wrap(p.error(), "resolve profile dir"));
  return p;
}

Result<std::string> CLIConfigPathForProfile(const std::string& profile) {
  auto p = ProfilePath(profile, true);
  if (!p) return Fail(Wrap(p.error(), "resolve CLI config path"));
  return p;
}

// The members appear in the file in the order in which they are set here, because ordered_json
// keeps insertion order. Moving a line changes the file.
std::string EncodeCLIConfig(const CLIConfig& c) {
  ojson o = ojson::object();
  auto str = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  str("server_url", c.ServerURL);
  str("app_url", c.AppURL);
  str("workspace_id", c.WorkspaceID);
  str("token", c.Token);
  str("device_name", c.DeviceName);
  str("runtime_name", c.RuntimeName);
  str("workspaces_root", c.WorkspacesRoot);
  // Zero is left out like an empty string, and the switches below are written only when true;
  // decoding then falls back to the same defaults.
  if (c.MaxConcurrentTasks != 0) o["max_concurrent_tasks"] = c.MaxConcurrentTasks;
  str("poll_interval", c.PollInterval);
  str("ws_claim_poll_interval", c.WSClaimPollInterval);
  str("heartbeat_interval", c.HeartbeatInterval);
  // Written even when the string is empty, because an empty timeout that was set differs from one
  // that was not.
  if (c.AgentTimeout) o["agent_timeout"] = *c.AgentTimeout;
  str("codex_semantic_inactivity_timeout", c.CodexSemanticInactivityTimeout);
  str("codex_handshake_timeout", c.CodexHandshakeTimeout);
  if (c.DisableAutoUpdate) o["disable_auto_update"] = true;
  str("auto_update_check_interval", c.AutoUpdateCheckInterval);
  if (c.DisableAutoReload) o["disable_auto_reload"] = true;
  if (c.Backends) {
    ojson b = ojson::object();
    if (c.Backends->OpenClaw) {
      ojson oc = ojson::object();
      const auto& x = *c.Backends->OpenClaw;
      if (!x.BinaryPath.empty()) oc["binary_path"] = x.BinaryPath;
      if (!x.StateDir.empty()) oc["state_dir"] = x.StateDir;
      if (!x.CLITimeout.empty()) oc["cli_timeout"] = x.CLITimeout;
      // An override without values is still written as {}, so it is present again after loading.
      b["openclaw"] = std::move(oc);
    }
    o["backends"] = std::move(b);
  }
  if (!c.ProfileCommandOverrides.empty()) {
    ojson m = ojson::object();
    for (const auto& [k, v] : c.ProfileCommandOverrides) m[k] = v;  // std::map: ascending keys
    o["profile_command_overrides"] = std::move(m);
  }
  return ToJSON(o, 2) + "\n";
}

Result<CLIConfig> DecodeCLIConfig(std::string_view text) {
  // Comes before the parser, so text that fails this check is not parsed at all.
  if (auto st = CheckJSONDepth(text); !st) return Fail(st.error());
  // With exceptions off, a syntax error yields a discarded value, which has to be tested before
  // any other use of doc.
  ojson doc = ojson::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    // Empty text is an error here, although a missing file is not one for LoadCLIConfigForProfile.
    bool blank = TrimSpace(text).empty();
    return Fail(Errorf(blank ? "unexpected end of JSON input" : "invalid character in JSON input"));
  }
  // A document that is just null decodes to the defaults.
  if (doc.is_null()) return CLIConfig{};
  if (!doc.is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into Go value of type cli.CLIConfig", TypeName(doc)));
  }
  CLIConfig c;
  Reader r(doc);
  struct StrField {
    const char* key;
    std::string CLIConfig::*member;
  };
  // Pairs each plain string key with its member, so one loop decodes them. A new string field
  // needs a line here and a str call in EncodeCLIConfig, or it is lost on the next save.
  static constexpr StrField kStrings[] = {
      {"server_url", &CLIConfig::ServerURL},
      {"app_url", &CLIConfig::AppURL},
      {"workspace_id", &CLIConfig::WorkspaceID},
      {"token", &CLIConfig::Token},
      {"device_name", &CLIConfig::DeviceName},
      {"runtime_name", &CLIConfig::RuntimeName},
      {"workspaces_root", &CLIConfig::WorkspacesRoot},
      {"poll_interval", &CLIConfig::PollInterval},
      {"ws_claim_poll_interval", &CLIConfig::WSClaimPollInterval},
      {"heartbeat_interval", &CLIConfig::HeartbeatInterval},
      {"codex_semantic_inactivity_timeout", &CLIConfig::CodexSemanticInactivityTimeout},
      {"codex_handshake_timeout", &CLIConfig::CodexHandshakeTimeout},
      {"auto_update_check_interval", &CLIConfig::AutoUpdateCheckInterval},
  };
  for (const auto& f : kStrings) {
    std::string field = std::string("CLIConfig.") + f.key;
    if (auto st = r.Field(f.key, [&](const ojson& v) { return String(v, c.*(f.member), field); }); !st) {
      return Fail(st.error());
    }
  }
  // From here on st carries the first failure: each later step runs only while it is good, and the
  // result is checked once at the end.
  Status st = r.Field("max_concurrent_tasks", [&](const ojson& v) {
    return Int(v, c.MaxConcurrentTasks, "CLIConfig.max_concurrent_tasks");
  });
  if (st) {
    st = r.Field("agent_timeout", [&](const ojson& v) -> Status {
      // Null clears the value here, where a plain string field would keep the earlier one, so the
      // optional can return to "not set".
      if (v.is_null()) {
        c.AgentTimeout.reset();
        return {};
      }
      std::string s;
      if (auto e = String(v, s, "CLIConfig.agent_timeout"); !e) return e;
      c.AgentTimeout = std::move(s);
      return {};
    });
  }
  if (st) st = r.Field("disable_auto_update", [&](const ojson& v) { return Bool(v, c.DisableAutoUpdate, "CLIConfig.disable_auto_update"); });
  if (st) st = r.Field("disable_auto_reload", [&](const ojson& v) { return Bool(v, c.DisableAutoReload, "CLIConfig.disable_auto_reload"); });
  if (st) st = r.Field("backends", [&](const ojson& v) { return DecodeBackends(v, c.Backends); });
  if (st) st = r.Field("profile_command_overrides", [&](const ojson& v) { return DecodeOverrides(v, c.ProfileCommandOverrides); });
  if (!st) return Fail(st.error());
  return c;
}

// A bad profile name or an unusable root is reported, and so is a file that cannot be read or
// parsed; the defaults are not used to cover these up.
Result<CLIConfig> LoadCLIConfigForProfile(const std::string& profile) {
  auto path = CLIConfigPathForProfile(profile);
  if (!path) return Fail(path.error());
  // A configuration file is a few hundred bytes; the cap only stops a huge
  // or endless one from filling memory.
  auto text = platform::ReadRegularFileFollowingLinks(*path, size_t(1) << 20);
  if (!text) {
    // No file yet is the normal state of a new profile and gives the defaults.
    if (platform::IsNotExist(text.error())) return CLIConfig{};
    return Fail(Wrap(text.error(), "read CLI config"));
  }
  auto cfg = DecodeCLIConfig(*text);
  // The path is wrapped inside the step, so the message shows which file failed to parse.
  if (!cfg) return Fail(Wrap(Wrap(cfg.error(), *path), "parse CLI config"));
  return cfg;
}

namespace {

// Creates dir and its missing parents with the given mode; the directories
// made here are added to created.
Status MkdirAll(const std::string& dir, std::uint32_t mode, std::vector<std::string>& created) {
  // Stops at once when the directory is there, leaving created empty, so no permissions are
  // changed later.
  if (auto info = platform::Stat(dir)) {
    if (info->IsDir()) return {};
    return Fail(Errorf("mkdir {}: not a directory", dir));
  }
  std::vector<std::string> missing;
  // The missing levels must be collected before they are made, since afterwards they look like any
  // other. For /r/profiles/dev with only /r present, the list is /r/profiles/dev, then
  // /r/profiles.
  for (std::string d = dir; !platform::Stat(d);) {
    missing.push_back(d);
    std::string parent = platform::DirPath(d);
    // Ends the climb at the top of the file system or of a relative path, where there is no
    // further parent to try.
    if (parent == d || parent == ".") break;
    d = std::move(parent);
  }
  if (auto st = platform::MkdirAll(dir, mode); !st) return st;
  created.insert(created.end(), missing.begin(), missing.end());
  return {};
}

// Walks from the file's directory up to the root, checking that the one lies
// inside the other, and sets 0700 on the directories this save created
// (mkdir's mode went through the umask). Directories that were there before
// keep their mode: the root may be a folder shared with others.
Status RestrictTaskLocalDirs(const std::string& fileDir, const std::vector<std::string>& created) {
  // With root /r and all levels newly made, the walk from /r/profiles/dev restricts dev, profiles
  // and then /r itself, and stops there.
  auto root = kelmConfigRoot();
  if (!root) return Fail(Wrap(root.error(), "resolve task-local CLI config root"));
  std::string dir = fileDir;
  while (true) {
    bool ours = std::find(created.begin(), created.end(), dir) != created.end();
    if (ours) {
      if (auto st = platform::Chmod(dir, 0700); !st) {
        return Fail(Wrap(st.error(), "restrict task-local CLI config directory"));
      }
    }
    // Tested after the chmod, so a root created by this save is restricted too.
    if (dir == root->path) return {};
    std::string parent = platform::DirPath(dir);
    // A parent equal to the directory is the top of the file system, so the root was not met on
    // the way up.
    if (parent == dir) {
      return Fail(Errorf("task-local CLI config directory {} escapes root {}", Quote(fileDir),
                         Quote(root->path)));
    }
    dir = parent;
  }
}

}  // namespace

// Writes the new text to a temporary file and renames it at the end, so a failure before that
// leaves the old configuration untouched. The passed configuration replaces the whole file: keys
// that DecodeCLIConfig ignored are not carried over.
Status SaveCLIConfigForProfile(const std::string& profile, const CLIConfig& cfg) {
  auto path = CLIConfigPathForProfile(profile);
  if (!path) return Fail(path.error());
  // Resolved a second time because the path alone does not tell whether the root is task-local.
  auto root = kelmConfigRoot();
  const bool taskLocal = root && root->taskLocal;
  const std::string dir = platform::DirPath(*path);
  std::vector<std::string> created;
  if (auto st = MkdirAll(dir, taskLocal ? 0700 : 0755, created); !st) {
    return Fail(Wrap(st.error(), "create CLI config directory"));
  }
  // Done before any file is created, so the configuration is not written into directories that
  // still have wider permissions.
  if (taskLocal) {
    if (auto st = RestrictTaskLocalDirs(dir, created); !st) return st;
  }
  const std::string data = EncodeCLIConfig(cfg);

  std::string tmp;
  platform::NewFile file;
  // Only a name clash leads to another try; any other error returns at once. The hundredth clash
  // returns as well, so after the loop the file is open.
  for (int attempt = 0; attempt < 100 && !file.IsOpen(); ++attempt) {
    // The temporary file shares the target's directory so that the final rename stays within one
    // file system.
    tmp = platform::JoinPath({dir, TempName()});
    // The file can hold a token, so it is created for its owner only, before any data goes in.
    auto made = platform::NewFile::CreateExclusive(tmp, 0600);
    if (made) {
      file = std::move(*made);
    } else if (!platform::IsExist(made.error()) || attempt == 99) {
      return Fail(Wrap(made.error(), "create temp config file"));
    }
  }
  // Closes before removing, as some platforms do not delete an open file. Failures of the cleanup
  // are dropped so that the caller sees the error that caused it.
  auto failRemovingTemp = [&](const Error& err, std::string_view step) {
    (void)file.Close();
    (void)platform::Remove(tmp);
    return Fail(Wrap(err, step));
  };
  if (auto st = file.Write(data); !st) return failRemovingTemp(st.error(), "write temp config file");
  // The mode given at creation is subject to the umask; this sets it exactly.
  if (auto st = file.Chmod(0600); !st) return failRemovingTemp(st.error(), "chmod temp config file");
  // Closing can bring up a write error that came late, so it is checked before the old file is
  // replaced.
  if (auto st = file.Close(); !st) return failRemovingTemp(st.error(), "close temp config file");
  if (auto st = platform::Rename(tmp, *path); !st) return failRemovingTemp(st.error(), "rename config file");
  return {};
}

}  // namespace kelm::cli
