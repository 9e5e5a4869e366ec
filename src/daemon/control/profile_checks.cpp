/*
 * Decides whether a profile name may be acted on and whether the daemon answering on a port
 * belongs to it, and words the refusals. requireKnownProfile lets the empty name through without
 * touching the disk, asks profileExists about a named one, and walks the tree with knownProfiles
 * only when it has to report a missing name. daemonIdentityMismatch reads an already parsed health
 * answer and gives back a filled daemonProfileMismatchError or nothing; that error then renders
 * itself as a message, a status note or JSON. Nothing is cached between calls.
 */
#include "daemon/control/profile_checks.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "cli/config.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon {

std::string unknownProfileError::Message() const {
  if (Known.empty()) {
    // The name is quoted in two ways: Quote for reading and shellQuoteArg for pasting into a
    // shell. For my team the first line shows "my team" and the command ends in 'my team'.
    return fmt::format("unknown profile {}: no named profiles exist yet.\nCreate one with: kelm login --profile {}",
                       Quote(Profile), shellQuoteArg(Profile));
  }
  return fmt::format("unknown profile {}\nKnown profiles: {}", Quote(Profile), fmt::join(Known, ", "));
}

nlohmann::json unknownProfileError::jsonPayload() const {
  return nlohmann::json{
      {"status", "unknown_profile"}, {"profile", Profile}, {"known_profiles", nlohmann::json(Known)}};
}

std::string daemonProfileMismatchError::Message() const {
  // Must be tested before Got is used: an unreadable identity leaves Got empty, and
  // describeProfile would turn that into "the default profile".
  if (Unreadable) {
    return fmt::format(
        "port {} is serving a daemon that reported an unreadable profile identity\n"
        "Refusing to act on it as {}: an identity that cannot be read cannot be confirmed to be yours.",
        Port, describeProfile(Want));
  }
  return fmt::format(
      "port {} is serving profile {}, not {}\n"
      "Both profile names hash to the same health port, so this command would have acted on the wrong daemon.\n"
      "Run it against {} directly, or rename one of the profiles.",
      Port, describeProfile(Got), describeProfile(Want), describeProfile(Got));
}

std::string daemonProfileMismatchError::statusNote() const {
  if (Unreadable) return fmt::format("Note: port {} is serving a daemon whose profile identity could not be read.", Port);
  return fmt::format("Note: port {} is serving {}, which hashes to the same port.", Port, describeProfile(Got));
}

nlohmann::json daemonProfileMismatchError::statusJSON() const {
  nlohmann::json conflict = {{"port", Port}};
  if (Unreadable) {
    conflict["unreadable_identity"] = true;
  } else {
    // Written even when Got is empty, which here means that the default profile's daemon holds the
    // port.
    conflict["profile"] = Got;
  }
  return nlohmann::json{{"status", "stopped"}, {"port_conflict", conflict}};
}

Result<bool> profileExists(const std::string& profile) {
  auto dir = cli::ProfileDir(profile);
  if (!dir) return Fail(dir.error());
  auto info = platform::Stat(*dir);
  if (!info) {
    // Only absence counts as "no". Any other failure goes up as an error, so that an existing
    // profile that cannot be inspected is not reported as unknown.
    if (platform::IsNotExist(info.error())) return false;
    return Fail(info.error());
  }
  return info->IsDir();
}

Status requireKnownProfile(const std::string& profile) {
  if (profile.empty()) return {};
  auto exists = profileExists(profile);
  if (!exists) return Fail(Wrapf(exists.error(), "resolve profile {}", Quote(profile)));
  if (*exists) return {};
  // This list asks for a config.json while profileExists asks only for a directory, so a name that
  // passes above may still be absent from the list shown for another name.
  auto known = knownProfiles();
  if (!known) return Fail(Wrap(known.error(), "list profiles"));
  return Fail(Error::Make<unknownProfileError>(profile, std::move(*known)));
}

Result<std::string> profilesRootDir() {
  auto home = platform::UserHomeDir();
  if (!home) return Fail(home.error());
  return platform::JoinPath({*home, ".kelm", "profiles"});
}

namespace {

// Depth-first walk of dir (relative name rel below the root). Links are
// never entered: Lstat describes the link itself, which is not a directory.
void collectProfiles(const std::string& dir, const std::string& rel, std::vector<std::string>& out, int depth) {
  // A profile tree is a few levels deep; the bound only keeps a hostile or
  // looping tree (bind mounts) from running away.
  if (depth > 64) return;
  auto names = platform::ReadDirNames(dir);
  if (!names) return;  // unreadable directory: skipped with its contents
  for (const auto& name : *names) {
    const std::string path = platform::JoinPath({dir, name});
    auto info = platform::Lstat(path);
    // An entry that cannot be inspected, such as one removed since the listing, is passed over and
    // does not end the walk.
    if (!info) continue;
    if (info->IsDir()) {
      // Descends whether or not dir is itself a profile, so "team" and "team/dev" can both be
      // listed. rel grows from "" to "team" to "team/dev".
      collectProfiles(path, rel.empty() ? name : rel + "/" + name, out, depth + 1);
    } else if (name == "config.json" && !rel.empty()) {
      // Records the containing directory, not the file. The test for an empty rel keeps a
      // config.json in the root itself from adding a nameless profile.
      out.push_back(rel);
    }
  }
}

}  // namespace

Result<std::vector<std::string>> knownProfiles() {
  auto root = profilesRootDir();
  if (!root) return Fail(root.error());
  std::vector<std::string> out;
  collectProfiles(*root, "", out, 0);
  // Comes before the sort because the separators rank differently: '/' sorts below the letters, a
  // backslash above the capitals.
  for (auto& name : out) std::replace(name.begin(), name.end(), '\\', '/');
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<daemonProfileMismatchError> daemonIdentityMismatch(const nlohmann::json& health,
                                                                 const std::string& profile, int64_t port) {
  if (!health.is_object()) return std::nullopt;
  auto status = health.find("status");
  // The type test has to precede get_ref, which throws when the value is not a string.
  if (status == health.end() || !status->is_string()) return std::nullopt;
  const auto& s = status->get_ref<const std::string&>();
  if (s != "running" && s != "starting") return std::nullopt;
  auto got = health.find("profile");
  // A missing member is no mismatch, whereas a member that is present but null goes on to the
  // unreadable case below.
  if (got == health.end()) return std::nullopt;
  daemonProfileMismatchError e;
  e.Want = profile;
  e.Port = port;
  if (!got->is_string()) {
    e.Unreadable = true;
    return e;
  }
  if (got->get_ref<const std::string&>() == profile) return std::nullopt;
  e.Got = got->get<std::string>();
  return e;
}

std::string describeProfile(const std::string& profile) {
  if (profile.empty()) return "the default profile";
  return Quote(profile);
}

std::string shellQuoteArg(const std::string& s) {
  if (s.empty()) return "''";
  // Fixed ASCII ranges keep the result independent of the locale; a byte of 0x80 or above matches
  // none of them and forces quoting.
  bool plain = std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == '_';
  });
  if (plain) return s;
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes the quoted part, adds an
      // escaped quote and opens a new part: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

}  // namespace kelm::daemon
