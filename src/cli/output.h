#pragma once
// The output forms every command uses: "json" (PrintJSON), "table"
// (PrintTable), and strVal to read one member of a generic server answer.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kelm::cli {

// Writes v as JSON indented by two spaces, followed by one line end. Object
// members come out in ascending key order (nlohmann::json) or in declared
// order (ordered_json, for records); "<", ">", "&", U+2028 and U+2029 inside
// strings are escaped. The stream's failure is returned.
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
