#pragma once
// The output forms every command uses: text for a person (PrintText,
// Printf), "json" (PrintJSON), "table" (PrintTable), and strVal to read one
// member of a generic server answer.

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kelm::cli {

// Writes text meant for a person (a message, a note, a "Key: value" line)
// with every control character but tab and line feed written as a visible
// escape (EscapeTerminalControls), so that server text inside it cannot move
// the cursor, clear the screen or retitle the window. Every line a command
// prints outside PrintTable and PrintJSON goes through here. Write errors are
// left to the stream, as PrintTable leaves them.
void PrintText(std::ostream& w, std::string_view text);

// PrintText of fmt::format(f, args...).
template <class... Args>
void Printf(std::ostream& w, fmt::format_string<Args...> f, Args&&... args) {
  PrintText(w, fmt::format(f, std::forward<Args>(args)...));
}

// JSON text with every C1 control (U+0080 to U+009F) written as \u0080 ...
// \u009f: for documents shown on a terminal, where a raw C1 control may act
// (U+009B is CSI). In JSON text they can only stand inside strings, where the
// escape reads back as the same character; all else is left byte for byte.
// Takes the text by value, so a document with nothing to escape is handed
// back without a copy.
std::string EscapeC1InJSON(std::string text);

// Writes v as JSON indented by two spaces, followed by one line end. Object
// members come out in ascending key order (nlohmann::json) or in declared
// order (ordered_json, for records); "<", ">", "&", U+2028, U+2029 and the C1
// controls (U+0080 to U+009F) inside strings are escaped. The stream's
// failure is returned.
Status PrintJSON(std::ostream& w, const nlohmann::json& v);
Status PrintJSON(std::ostream& w, const nlohmann::ordered_json& v);

// Writes the header and the rows as aligned columns: each column as wide as
// its widest cell plus two spaces, the last cell of a line unpadded, widths
// counted in characters. Tabs and line breaks inside a cell become spaces and
// other control characters visible escapes (EscapeTerminalControls). Write
// errors are ignored here; the program's end reports a failed standard output.
void PrintTable(std::ostream& w, const std::vector<std::string>& headers,
                const std::vector<std::vector<std::string>>& rows);

// The text of member key of a decoded JSON object: empty when absent or
// null, strings as they are, "true"/"false", numbers in shortest form with an
// exponent from 1e+06 up and below 1e-04 ("21", "1.5", "1e+06"), nested
// objects and lists as compact JSON.
std::string strVal(const nlohmann::json& obj, std::string_view key);

// A table's preview of free text: the text when it has at most max
// characters (code points; an invalid byte counts one), else its first
// max - 3 characters and "...". max must be at least 3.
std::string previewText(std::string_view text, size_t max);

}  // namespace kelm::cli
