/*
 * Finds the user's Reasonix configuration through a task's environment and writes a project
 * reasonix.toml that repeats its permissions with the ask tool denied. writeReasonixProjectConfig
 * drives the work: it builds a reasonixEnv, takes one path from userConfigLoadPath, lets
 * reasonixProjectConfig turn that file into text, and hands the text to recordWriteFile. The path
 * methods build on each other, from lookup through cleanDir and homeDir to the load path, and pass
 * "not known" along as an empty string. Problems with the user's file or an existing project file
 * end in a warning, so the task still starts.
 */
#include "daemon/execenv/agentconfig/reasonix_config.h"

#include <re2/re2.h>

#include <cstdlib>

#include "base/strings.h"
#include "base/utf8.h"
#include "daemon/execenv/toml/toml_decode.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"

namespace kelm::daemon::execenv {

namespace {

// The header's lines are TOML comments followed by one blank line, so the permissions document can
// be appended directly. The test compares against its own copy of this text, so both must change
// together.
constexpr std::string_view kHeader =
    "# Managed by Tevalon. Written per task, removed when the task env is cleaned up.\n"
    "# Edits are not preserved.\n"
    "#\n"
    "# [permissions] restates the runtime owner's own table from the Reasonix user\n"
    "# config, with the ask tool added to deny: no human can answer a question in an\n"
    "# unattended task, and an unanswered question cancels the Reasonix turn. Denying\n"
    "# the tool instead lets the model take its own decision and keep going.\n"
    "\n";

// A user configuration larger than this is not a Reasonix configuration.
constexpr size_t kMaxUserConfigBytes = 4 << 20;

// Joins with "/" lexically (Windows paths are handled as text only for
// location; the daemon runs on the system it was built for).
std::string join(std::initializer_list<std::string_view> parts) { return platform::JoinPath(parts); }

// The empty check matters because the legacy path methods return an empty string when they have no
// candidate.
bool exists(const std::string& path) { return !path.empty() && platform::Stat(path).has_value(); }

}  // namespace

reasonixEnv::reasonixEnv(std::optional<std::map<std::string, std::string>> vars, ReasonixOS os)
    : vars_(std::move(vars)), os_(os) {}

ReasonixOS reasonixEnv::HostOS() {
#if defined(_WIN32)
  return ReasonixOS::Windows;
#elif defined(__APPLE__)
  return ReasonixOS::MacOS;
#else
  return ReasonixOS::Other;
#endif
}

// A task variable that is set but empty still counts as found and hides the daemon's value. Under
// Windows rules the exact spelling is tried first, then the first name in map order that matches
// when case is ignored.
std::string reasonixEnv::lookup(std::string_view name) const {
  if (vars_) {
    if (auto it = vars_->find(std::string(name)); it != vars_->end()) return it->second;
    if (os_ == ReasonixOS::Windows) {
      for (const auto& [k, v] : *vars_) {
        if (EqualFold(k, name)) return v;
      }
    }
  }
  return platform::Getenv(name);
}

// Copies the text between matches and puts the looked-up value in place of each match. Inserted
// text is not scanned again, and a default ends at the first closing brace: with A unset,
// "${A:-${B}}" gives the literal "${B}".
std::string reasonixEnv::expandVars(std::string_view text) const {
  if (text.find("${") == std::string_view::npos) return std::string(text);
  // Compiled once and kept for the life of the process, so concurrent callers share one pattern
  // and no destructor runs at exit.
  static const RE2* pattern = new RE2(R"(\$\{([A-Za-z_][A-Za-z0-9_]*)(:-([^}]*))?\})");
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m[4];
  size_t pos = 0;
  while (pos <= text.size() &&
         pattern->Match(input, pos, text.size(), RE2::UNANCHORED, m, 4)) {
    // The matched pieces point into text itself, which is why subtracting the two pointers yields
    // an offset.
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    std::string value = lookup(std::string_view(m[1].data(), m[1].size()));
    if (!value.empty()) {
      out += value;
    } else if (m[2].data() != nullptr) {
      // Group 2 has null data when the ":-" part is absent. An unset variable without a default
      // therefore adds nothing, and a set but empty variable takes the default.
      out.append(m[3].data(), m[3].size());
    }
    pos = start + m[0].size();
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

std::string reasonixEnv::userHomeDir() const {
  return lookup(os_ == ReasonixOS::Windows ? "USERPROFILE" : "HOME");
}

std::string reasonixEnv::cleanDir(std::string_view name) const {
  std::string v(TrimSpace(lookup(name)));
  if (v.empty()) return "";
  // Expansion comes before the tilde check, so a "~/x" that arrives from a variable or a default
  // is resolved too. Without a known home the tilde stays as ordinary text.
  v = expandVars(v);
  std::string home = userHomeDir();
  if (v == "~" && !home.empty()) {
    v = home;
  } else if ((v.starts_with("~/") || v.starts_with("~\\")) && !home.empty()) {
    // substr(2) drops the tilde and its separator: "~/rx" with home /h becomes /h/rx. A form such
    // as "~name" matches neither branch.
    v = join({home, std::string_view(v).substr(2)});
  }
  if (!platform::IsAbsPath(v)) {
    if (auto abs = platform::AbsPath(v)) v = *abs;
  }
  return platform::CleanPath(v);
}

std::string reasonixEnv::userConfigDir() const {
  std::string home = userHomeDir();
  switch (os_) {
    case ReasonixOS::Windows:
      return lookup("AppData");
    case ReasonixOS::MacOS:
      return home.empty() ? "" : join({home, "Library", "Application Support"});
    case ReasonixOS::Other: {
      // Read raw, without the trimming and expansion of cleanDir. A relative value gives no
      // directory at all; it does not fall back to ~/.config.
      std::string xdg = lookup("XDG_CONFIG_HOME");
      if (xdg.empty()) return home.empty() ? "" : join({home, ".config"});
      return platform::IsAbsPath(xdg) ? xdg : "";
    }
  }
  return "";
}

// REASONIX_HOME wins on every system. Otherwise Windows prefers the AppData directory, and the
// others use ~/.reasonix, turning to the config directory only when the home is unknown.
std::string reasonixEnv::homeDir() const {
  if (std::string d = cleanDir("REASONIX_HOME"); !d.empty()) return d;
  std::string home = userHomeDir();
  std::string config = userConfigDir();
  if (os_ == ReasonixOS::Windows) {
    if (!config.empty()) return join({config, "reasonix"});
    return home.empty() ? "" : join({home, "AppData", "Roaming", "reasonix"});
  }
  if (!home.empty()) return join({home, ".reasonix"});
  return config.empty() ? "" : join({config, "reasonix"});
}

std::string reasonixEnv::userConfigPath() const {
  std::string home = homeDir();
  return home.empty() ? "" : join({home, "config.toml"});
}

std::string reasonixEnv::legacyOSSupportDir() const {
  // An explicit REASONIX_HOME switches the legacy locations off, so a file left in an old place
  // cannot stand in for the chosen directory.
  if (!cleanDir("REASONIX_HOME").empty()) return "";
  std::string config = userConfigDir();
  if (config.empty()) return "";
  std::string d = join({config, "reasonix"});
  std::string home = homeDir();
  // Under Windows rules homeDir is normally this same directory, so there is no separate legacy
  // place to report.
  if (!home.empty() && reasonixSamePath(home, d)) return "";
  return d;
}

std::string reasonixEnv::legacyUserConfigPath() const {
  std::string dir = legacyOSSupportDir();
  if (dir.empty()) return "";
  std::string f = join({dir, "config.toml"});
  std::string p = userConfigPath();
  if (!p.empty() && reasonixSamePath(p, f)) return "";
  return f;
}

std::vector<std::string> reasonixEnv::legacyXDGConfigPaths() const {
  std::vector<std::string> out;
  if (!cleanDir("REASONIX_HOME").empty() || os_ == ReasonixOS::Windows) return out;
  auto add = [&](std::string p) {
    p = platform::CleanPath(p);
    // Cleaning first makes the text comparison work: XDG_CONFIG_HOME set to ~/.config names the
    // same file as the home entry, and it is listed once.
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  if (std::string xdg = cleanDir("XDG_CONFIG_HOME"); !xdg.empty()) add(join({xdg, "reasonix", "config.toml"}));
  if (std::string home = userHomeDir(); !home.empty()) add(join({home, ".config", "reasonix", "config.toml"}));
  return out;
}

std::string reasonixEnv::userConfigLoadPath() const {
  std::string p = userConfigPath();
  if (p.empty()) return legacyUserConfigPath();
  if (exists(p)) return p;
  if (std::string legacy = legacyUserConfigPath(); exists(legacy)) return legacy;
  for (const std::string& x : legacyXDGConfigPaths()) {
    if (!x.empty() && !reasonixSamePath(x, p) && exists(x)) return x;
  }
  // A missing path is still returned; reasonixProjectConfig then treats it as having no user
  // configuration.
  return p;
}

// Compares text only, so two names for one file that differ by a link or by letter case count as
// different.
bool reasonixSamePath(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  auto norm = [](const std::string& p) {
    auto abs = platform::AbsPath(p);
    return platform::CleanPath(abs ? *abs : p);
  };
  return norm(a) == norm(b);
}

Result<std::string> reasonixProjectConfig(const std::string& userConfigPath) {
  std::optional<std::string> text;
  if (!userConfigPath.empty()) {
    auto read = platform::ReadFile(userConfigPath, kMaxUserConfigBytes);
    if (read) {
      text = std::move(*read);
    } else if (!platform::IsNotExist(read.error())) {
      return Fail(Wrapf(read.error(), "read reasonix user config {}", userConfigPath));
    }
  }
  auto doc = reasonixPermissionsDocument(text ? std::optional<std::string_view>(*text) : std::nullopt,
                                         userConfigPath);
  if (!doc) return Fail(doc.error());
  return std::string(kHeader) + *doc;
}

Status writeReasonixProjectConfig(const std::string& workDir,
                                  const std::optional<std::map<std::string, std::string>>& env,
                                  sidecarManifest* manifest, const Logger& logger) {
  if (workDir.empty()) return {};
  const std::string user = reasonixEnv(env).userConfigLoadPath();
  auto content = reasonixProjectConfig(user);
  if (!content) {
    logger.Warn(
        "execenv: cannot restate the reasonix user permissions; leaving the task without a project config — the "
        "reasonix ask tool stays enabled for this task",
        {{"user_config", user}, {"error", content.error()}});
    return {};
  }
  const std::string path = platform::JoinPath({workDir, "reasonix.toml"});
  // recordWriteFile refuses to replace an existing file. That refusal is told apart from other
  // write errors, which are returned to the caller.
  if (auto st = recordWriteFile(path, *content, 0644, manifest); !st) {
    if (Is(st.error(), errRefuseOverwrite())) {
      logger.Warn(
          "execenv: project reasonix.toml already exists; leaving it untouched — the reasonix ask tool stays "
          "enabled for this task",
          {{"path", path}});
      return {};
    }
    return Fail(Wrap(st.error(), "write reasonix.toml"));
  }
  return {};
}

}  // namespace kelm::daemon::execenv
