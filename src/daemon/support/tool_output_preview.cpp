#include "daemon/support/tool_output_preview.h"

#include "cli/text_helpers.h"

namespace kelm::daemon::support {
namespace {

// Sanitising a head of the output gives the sanitised whole's head, except
// for what the head's last three bytes produce: a character cut by the
// head's end reads as invalid there, one U+FFFD (3 bytes) where the whole
// has the character. A sanitised head of at least limit + 4 bytes thus
// holds the whole's first limit + 1 bytes exactly, which is all the cut
// needs to see.
constexpr std::size_t kSettledHead = kToolOutputPreviewLimit + 4;

}  // namespace

toolOutputPreviewResult toolOutputPreview(std::string_view output) {
  std::string clean;
  for (std::size_t take = kSettledHead;; take *= 2) {
    const bool whole = take >= output.size();
    clean = cli::SanitizeTextForPostgres(whole ? output : output.substr(0, take));
    // NULs shrink the head: take more until enough is left or all is read.
    if (whole || clean.size() >= kSettledHead) break;
  }
  if (clean.size() <= kToolOutputPreviewLimit) return {std::move(clean), false};
  std::size_t cut = kToolOutputPreviewLimit;
  while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) --cut;
  clean.resize(cut);
  return {std::move(clean), true};
}

}  // namespace kelm::daemon::support
