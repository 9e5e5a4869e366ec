#include "cli/output.h"

#include <algorithm>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/utf8.h"

namespace kelm::cli {

namespace {

template <class J>
Status printJSON(std::ostream& w, const J& v) {
  auto text = MarshalJSON(v, JSONOptions{.indent = 2});
  if (!text) return Fail(text.error());
  w << EscapeC1InJSON(std::move(*text)) << '\n';
  w.flush();
  if (!w) return Fail(Errorf("write output: stream error"));
  return {};
}

struct Cell {
  std::string text;
  size_t width = 0;  // in characters
};

size_t runeCount(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Column alignment over tab-separated cells: a column block is a run of
// consecutive lines that all have a (non-last) cell in that column; the block
// is as wide as its widest cell plus the padding. The last cell of a line
// never takes part, so it is written unpadded.
class TabAligner {
 public:
  explicit TabAligner(size_t padding) : padding_(padding) {}

  void AddLine(const std::vector<std::string>& cells) {
    std::vector<Cell> line;
    for (const std::string& raw : cells) {
      std::string text = raw;
      // A tab or line break inside a cell would split it and shift every
      // column after it.
      for (char& c : text) {
        if (c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') c = ' ';
      }
      // Cells hold server text; its control characters must not reach the
      // terminal as commands (titles, hyperlinks, cursor moves).
      text = EscapeTerminalControls(text);
      size_t w = runeCount(text);
      line.push_back({std::move(text), w});
    }
    lines_.push_back(std::move(line));
  }

  std::string Render() {
    out_.clear();
    widths_.clear();
    format(0, lines_.size());
    return out_;
  }

 private:
  static bool hasCell(const std::vector<Cell>& line, size_t column) { return column + 1 < line.size(); }

  void format(size_t line0, size_t line1) {
    size_t column = widths_.size();
    for (size_t cur = line0; cur < line1; ++cur) {
      if (!hasCell(lines_[cur], column)) continue;
      writeLines(line0, cur);
      line0 = cur;
      size_t width = 0;
      for (; cur < line1 && hasCell(lines_[cur], column); ++cur)
        width = std::max(width, lines_[cur][column].width + padding_);
      widths_.push_back(width);
      format(line0, cur);
      widths_.pop_back();
      line0 = cur;
      if (cur == line1) break;
    }
    writeLines(line0, line1);
  }

  void writeLines(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; ++i) {
      const auto& line = lines_[i];
      for (size_t j = 0; j < line.size(); ++j) {
        out_ += line[j].text;
        if (j < widths_.size() && j + 1 < line.size()) out_.append(widths_[j] - line[j].width, ' ');
      }
      out_ += '\n';
    }
  }

  size_t padding_;
  std::vector<std::vector<Cell>> lines_;
  std::vector<size_t> widths_;
  std::string out_;
};

}  // namespace

void PrintText(std::ostream& w, std::string_view text) { w << EscapeTerminalControls(text, true); }

std::string EscapeC1InJSON(std::string text) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out;
  size_t start = 0;
  for (size_t i = text.find('\xc2'); i != std::string::npos; i = text.find('\xc2', i)) {
    unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (next < 0x80 || next > 0x9f) {
      ++i;
      continue;
    }
    if (out.empty()) out.reserve(text.size() + 16);
    out.append(text, start, i - start);
    out += "\\u00";
    out.push_back(kHexDigits[next >> 4]);
    out.push_back(kHexDigits[next & 0xF]);
    i += 2;
    start = i;
  }
  // The common case, nothing to escape: the text itself, not a copy.
  if (start == 0) return text;
  out.append(text, start);
  return out;
}

Status PrintJSON(std::ostream& w, const nlohmann::json& v) { return printJSON(w, v); }
Status PrintJSON(std::ostream& w, const nlohmann::ordered_json& v) { return printJSON(w, v); }

void PrintTable(std::ostream& w, const std::vector<std::string>& headers,
                const std::vector<std::vector<std::string>>& rows) {
  TabAligner t(2);
  t.AddLine(headers);
  for (const auto& r : rows) t.AddLine(r);
  w << t.Render();
  w.flush();
}

std::string strVal(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  const nlohmann::json& v = *it;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Numbers are read as 64-bit floats, whatever form the answer had.
  if (v.is_number()) return FormatFloatG(v.get<double>());
  return ToJSON(v);
}

}  // namespace kelm::cli

namespace kelm::cli {

std::string previewText(std::string_view text, size_t max) {
  if (RuneCount(text) <= max) return std::string(text);
  size_t keep = max - 3, end = 0;
  for (size_t n = 0; n < keep && end < text.size(); ++n) end += DecodeRune(text.substr(end)).size;
  return std::string(text.substr(0, end)) + "...";
}

}  // namespace kelm::cli
