#pragma once
// The daemon's identity: a UUID kept in "daemon.id" of the default
// profile's state directory, shared by every profile of the user so the
// server sees one machine across restarts, updates and profiles; plus the
// ids earlier daemons of this machine may have registered, so registration
// can name them for merging. Nothing here logs or locks: two processes
// creating the id at once each write a whole file by rename, the later wins.

#include <string>
#include <vector>

#include "base/error.h"

namespace kelm::daemon {

// The stored id (any form the UUID parser reads, returned exactly as stored
// after trimming), else a named profile's own valid daemon.id promoted to
// the shared file, else a new version-7 id written there. Unreadable (other
// than missing) gives "read daemon id file: …"; empty or invalid content is
// replaced. Other errors: "create profile directory: …", "generate daemon
// id: …", and writeDaemonIDFile's; ProfileDir's error passes unchanged.
Result<std::string> EnsureDaemonID(const std::string& profile);

// Reads profile's own daemon.id and, when valid, stores it at sharedPath.
// Returns the id and true on success; every failure is silent (false).
std::pair<std::string, bool> promoteProfileDaemonID(const std::string& profile, const std::string& sharedPath);

// Writes id and a line feed to path, mode 0600, through a temporary
// ".daemon-*.id.tmp" file renamed into place (no temporary file stays behind
// on failure). Errors: "create parent directory: …", "create temp daemon id
// file: …", "write temp daemon id file: …", "close temp daemon id file: …",
// "chmod temp daemon id file: …", "rename daemon id file: …".
Status writeDaemonIDFile(const std::string& path, const std::string& id);

// Host-name ids of earlier daemons: base (host without ".local"), base +
// ".local", and with a profile base + "-" + profile, base + ".local-" +
// profile; blanks and repeats dropped, first place kept.
std::vector<std::string> LegacyDaemonIDs(const std::string& hostname, const std::string& profile);

// The valid ids in daemon.id of each directory under the default profile's
// "profiles" directory, in name order; entries without a valid file are
// skipped. A missing "profiles" directory gives none; another listing
// failure "read profiles dir: …".
Result<std::vector<std::string>> LegacyDaemonUUIDs();

}  // namespace kelm::daemon
