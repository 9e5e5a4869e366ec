#pragma once
// The checks every `daemon` command runs before it acts on a profile's
// daemon. A daemon is found only through its profile's health port, and two
// profile names can hash to the same port, so a command must confirm that
// the named profile exists and that the daemon answering on the port is
// that profile's own; otherwise it would stop, restart or report the wrong
// daemon. All functions here are safe for concurrent use; those that read
// the file system read it afresh on every call.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kelm::daemon {

// A named profile that does not exist. Known holds the existing named
// profiles in ascending byte order.
class unknownProfileError : public ErrorNode {
 public:
  unknownProfileError(std::string profile, std::vector<std::string> known)
      : Profile(std::move(profile)), Known(std::move(known)) {}
  // "unknown profile "wrok"\nKnown profiles: dev, work", or with no named
  // profile at all the hint to create one with `kelm login --profile NAME`.
  std::string Message() const override;
  // {"status": "unknown_profile", "profile": …, "known_profiles": […]}; the
  // list is [] (never null) when no profile exists.
  nlohmann::json jsonPayload() const;

  std::string Profile;
  std::vector<std::string> Known;
};

// The daemon on the port reported another profile (Got), or a `profile`
// member that is not text (Unreadable).
class daemonProfileMismatchError : public ErrorNode {
 public:
  std::string Message() const override;
  // The one-line note `daemon status` prints under "…: stopped".
  std::string statusNote() const;
  // {"status": "stopped", "port_conflict": {"port": N, "profile": Got}}, or
  // "unreadable_identity": true in place of "profile".
  nlohmann::json statusJSON() const;

  std::string Want;  // the command's profile; "" for the default one
  std::string Got;
  int64_t Port = 0;
  bool Unreadable = false;
};

// The default profile (empty name) always passes. A named profile passes
// when its directory exists. Errors: "resolve profile %q: …" (the directory
// cannot be resolved or inspected), "list profiles: …", or an
// unknownProfileError (find it with As<unknownProfileError>).
Status requireKnownProfile(const std::string& profile);

// Whether the profile's directory (cli::ProfileDir) exists as a directory.
// A missing path is false; any other inspection failure is returned.
Result<bool> profileExists(const std::string& profile);

// "<home>/.kelm/profiles".
Result<std::string> profilesRootDir();

// Every directory below the profiles root that holds an entry named
// "config.json" that is not a directory, as its path relative to the root
// with forward slashes, in ascending byte order. Links are not followed;
// directories that cannot be read are skipped with their contents; a
// missing root gives an empty list. Fails only when the home directory is
// unknown.
Result<std::vector<std::string>> knownProfiles();

// For a live answer ("running" or "starting") that names a profile: a
// mismatch when the named profile differs from profile, or when the member
// is not text (null included). Nothing otherwise.
std::optional<daemonProfileMismatchError> daemonIdentityMismatch(const nlohmann::json& health,
                                                                 const std::string& profile, int64_t port);

// "the default profile" for "", else the name as a Go %q literal.
std::string describeProfile(const std::string& profile);

// The text as one POSIX shell word: "''" when empty, unchanged when made of
// ASCII letters, digits and "-._/", else single-quoted with every ' written
// as '\''.
std::string shellQuoteArg(const std::string& s);

}  // namespace kelm::daemon
