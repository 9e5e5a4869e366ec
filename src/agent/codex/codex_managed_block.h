#pragma once
// Blocks of a text file that the daemon owns: a begin marker line, generated
// lines, an end marker line. Everything outside a block belongs to the user
// and keeps its bytes. Pure text functions, safe for concurrent use.

#include <string>
#include <string_view>

namespace kelm::agent {

// text without its managed blocks. A block starts at a line that begins with
// beginLine and ends, at the first later line that begins with endLine,
// after endLine's text and the line feeds that directly follow it. A begin
// line with no end line after it loses only that line: the text after it is
// the user's, and keeping the marker would make a later run take everything
// up to the next block's end for part of this one.
std::string removeManagedBlocks(std::string_view text, std::string_view beginLine, std::string_view endLine);

}  // namespace kelm::agent
