/*
 * Splits a multipart body into its parts, failing at the first departure from the expected form.
 * The boundary comes out of the content type through Params, which also reads each part's
 * Content-Disposition. The main loop then walks the body with pos, which at the top of each round
 * stands just past a delimiter: there it either finishes on the closing "--" or reads one part's
 * headers and data and moves to the next delimiter.
 */
#include "support/multipart_form.h"

#include <cctype>

namespace kelm::test {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Used on media types and parameter names, which compare without regard to case; parameter values
// keep theirs.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads `name=value` parameters after the first ';' of a header value;
// values may be quoted with backslash escapes.
Result<std::vector<std::pair<std::string, std::string>>> Params(std::string_view v) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t semi = v.find(';');
  if (semi == std::string_view::npos) return out;
  v.remove_prefix(semi + 1);
  // Each round takes one parameter and the ';' after it, so a trailing ';' is accepted. Duplicates
  // are kept in order, and the callers' loops let the last one win.
  while (!v.empty()) {
    v = Trim(v);
    if (v.empty()) break;
    size_t eq = v.find('=');
    if (eq == std::string_view::npos) return Fail(Errorf("malformed parameter \"{}\"", std::string(v)));
    std::string key = Lower(Trim(v.substr(0, eq)));
    v.remove_prefix(eq + 1);
    std::string val;
    if (!v.empty() && v.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < v.size(); ++i) {
        // A backslash makes the next character literal, so "a\"b" gives a"b. One at the very end
        // has nothing to escape and leads to the unterminated error.
        if (v[i] == '\\' && i + 1 < v.size()) {
          val += v[++i];
        } else if (v[i] == '"') {
          closed = true;
          break;
        } else {
          val += v[i];
        }
      }
      if (!closed) return Fail(Errorf("unterminated quoted parameter {}", key));
      // i is the index of the closing quote, so this drops the quote as well.
      v.remove_prefix(i + 1);
      v = Trim(v);
      if (!v.empty() && v.front() != ';') return Fail(Errorf("junk after parameter {}", key));
    } else {
      size_t end = v.find(';');
      val = std::string(Trim(v.substr(0, end)));
      v.remove_prefix(end == std::string_view::npos ? v.size() : end);
    }
    if (!v.empty() && v.front() == ';') v.remove_prefix(1);
    out.emplace_back(std::move(key), std::move(val));
  }
  return out;
}

}  // namespace

Result<std::vector<FormPart>> ParseMultipartForm(std::string_view content_type, std::string_view body) {
  std::string media = Lower(Trim(content_type.substr(0, content_type.find(';'))));
  if (media.rfind("multipart/", 0) != 0) return Fail(Errorf("not a multipart content type: \"{}\"", std::string(content_type)));
  auto params = Params(content_type);
  if (!params) return Fail(Wrap(params.error(), "content type"));
  std::string boundary;
  for (const auto& [k, v] : *params) {
    if (k == "boundary") boundary = v;
  }
  if (boundary.empty()) return Fail(Errorf("multipart content type without boundary"));

  const std::string delim = "--" + boundary;
  // The CRLF before a delimiter belongs to the delimiter, not to the data. The first delimiter
  // opens the body and has none, hence the separate check against delim.
  const std::string next = "\r\n" + delim;
  std::vector<FormPart> parts;
  if (body.substr(0, delim.size()) != delim) return Fail(Errorf("body does not start with the boundary"));
  size_t pos = delim.size();
  for (;;) {
    if (body.substr(pos, 2) == "--") {
      pos += 2;
      // Only line breaks may follow the closing delimiter.
      std::string_view tail = body.substr(pos);
      for (char c : tail) {
        if (c != '\r' && c != '\n') return Fail(Errorf("data after the closing boundary"));
      }
      // A body holding nothing but the closing delimiter gives an empty list, not an error.
      return parts;
    }
    // Transport padding after the delimiter, then CRLF.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return Fail(Errorf("boundary line not ended by CRLF"));
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    size_t data_start;
    FormPart part;
    // Tested before head_end is used, because without headers the first blank line found could lie
    // inside the data. Such a part still fails the form-data check below.
    if (body.substr(pos, 2) == "\r\n") {
      data_start = pos + 2;  // a part without headers
    } else {
      if (head_end == std::string_view::npos) return Fail(Errorf("part headers not terminated"));
      std::string_view head = body.substr(pos, head_end - pos);
      while (!head.empty()) {
        size_t eol = head.find("\r\n");
        std::string_view line = head.substr(0, eol);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) return Fail(Errorf("malformed part header \"{}\"", std::string(line)));
        part.headers.Add(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
        // head excludes the CRLF that ends the last header, so that line has no eol and takes all
        // that remains.
        head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
      }
      data_start = head_end + 4;
    }
    // A delimiter counts only when "--" or the end of its line follows it;
    // "--XyZabc" inside the data is data.
    size_t data_end = data_start;
    for (;;) {
      data_end = body.find(next, data_end);
      if (data_end == std::string_view::npos) return Fail(Errorf("missing closing boundary"));
      size_t after = data_end + next.size();
      while (after < body.size() && (body[after] == ' ' || body[after] == '\t')) ++after;
      // With boundary XyZ, "\r\n--XyZabc" fails all three tests and the search resumes one byte
      // on. A delimiter that ends the body passes here, but the next round rejects it for lacking
      // its CRLF.
      if (after == body.size() || body.substr(data_end + next.size(), 2) == "--" ||
          body.substr(after, 2) == "\r\n") {
        break;
      }
      ++data_end;
    }
    part.data = std::string(body.substr(data_start, data_end - data_start));
    std::string disp = part.headers.Get("Content-Disposition");
    if (Lower(Trim(disp.substr(0, disp.find(';')))) != "form-data") {
      return Fail(Errorf("part {} is not form-data: \"{}\"", parts.size(), disp));
    }
    auto dp = Params(disp);
    if (!dp) return Fail(Wrap(dp.error(), "content disposition"));
    for (const auto& [k, v] : *dp) {
      if (k == "name") part.name = v;
      if (k == "filename") part.filename = v;
    }
    part.content_type = part.headers.Get("Content-Type");
    parts.push_back(std::move(part));
    // Restores the loop's rule: with boundary XyZ, next is 7 bytes, so pos lands right after the
    // Z.
    pos = data_end + next.size();
  }
}

}  // namespace kelm::test
