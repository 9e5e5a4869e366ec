#pragma once
// Attachments: `attachment upload` (a file for the calling chat task's
// reply) and `attachment download` (any attachment by id).

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelm::cmd {

// The local name a download is written under: the last element of the
// stored file name (either slash separates, a drive prefix is dropped),
// else, when that is empty, "." or "..", the attachment id. Whatever comes
// back is one plain element that stays inside the directory it is joined to;
// when neither the stored name nor the id is one, the download fails here
// rather than writing elsewhere.
Result<std::string> attachmentFileName(std::string_view stored, std::string_view id);

}  // namespace kelm::cmd
