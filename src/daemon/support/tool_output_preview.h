#pragma once
// The preview of a tool's output that the daemon stores and sends: the
// message reader turns every "tool-result" message of the agent into a
// message record whose output is the preview and whose output_truncated is
// the flag (sent for every tool result, true or false).
//
// Pure function; safe for concurrent use.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelm::daemon::support {

// The most bytes of UTF-8 a preview holds.
inline constexpr std::size_t kToolOutputPreviewLimit = 8192;

struct toolOutputPreviewResult {
  std::string output;      // valid UTF-8 without NUL, at most 8192 bytes
  bool truncated = false;  // the sanitised output was longer than 8192 bytes

  friend bool operator==(const toolOutputPreviewResult&, const toolOutputPreviewResult&) = default;
};

// output made safe with cli::SanitizeTextForPostgres (each run of invalid
// UTF-8 becomes one U+FFFD, NULs are dropped), then, when longer than 8192
// bytes, cut at byte 8192 stepped back to the start of the character there,
// with truncated set. No marker is added: only the flag tells that it was
// cut. The length is measured after sanitising. Cost does not grow with the
// output: only a head of about 8 KiB is sanitised (more only while NULs
// or invalid bytes shrink it), since sanitising looks at most a character
// ahead.
toolOutputPreviewResult toolOutputPreview(std::string_view output);

}  // namespace kelm::daemon::support
