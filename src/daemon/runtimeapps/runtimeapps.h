#pragma once
// The workspace's connected apps as a task carries them, and the names the
// agent is shown for them. The server names each app by a toolkit slug
// ("google_calendar"); people and agents read "Google Calendar".
//
// Plain values and pure functions, safe for concurrent use.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelm::daemon::runtimeapps {

// One connected app of the workspace, keyed in JSON as the server sends it:
// "provider", "server_name", "toolkit_slug", "toolkit_name" (left out when
// empty).
struct ConnectedApp {
  std::string Provider;     // the tool provider that links the app
  std::string ServerName;   // the MCP server through which the app is reached
  std::string ToolkitSlug;  // the app's slug
  std::string ToolkitName;  // the server's own name for it, when it sends one

  friend bool operator==(const ConnectedApp&, const ConnectedApp&) = default;
};

// The JSON object of app, members in the order above.
nlohmann::ordered_json connectedAppJSON(const ConnectedApp& app);

// word lower-cased (ASCII only), with its first byte upper-cased when that
// is an ASCII letter; any other first character (a digit, a non-ASCII
// letter) stays as it is.
std::string titleASCII(std::string_view word);

// The display name of a toolkit slug: trimmed; "" for an empty slug; the
// exact slugs "github", "linkedin" and "gmail" give "GitHub", "LinkedIn" and
// "Gmail"; otherwise the words between "_" and "-" (runs count as one)
// through titleASCII, joined by single spaces. A slug made only of
// separators is returned trimmed.
std::string DisplayNameForToolkitSlug(std::string_view slug);

}  // namespace kelm::daemon::runtimeapps
