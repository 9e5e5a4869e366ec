#include "net/multipart.h"

#include <openssl/rand.h>

#include <cstdlib>

#include <fmt/format.h>

namespace kelm::net {
namespace {

// Quotes and backslashes would end or break the quoted parameter.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    // A line break inside a header value would start a new header.
    if (c == '\r' || c == '\n') {
      out += ' ';
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

MultipartWriter::MultipartWriter() {
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // RAND_bytes only fails when the system has no entropy source at all; a
    // boundary need not be secret, only unlikely to occur in the data.
    for (size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<unsigned char>(rand());
  }
  static const char* hex = "0123456789abcdef";
  for (unsigned char b : raw) {
    boundary_ += hex[b >> 4];
    boundary_ += hex[b & 15];
  }
}

Status MultipartWriter::SetBoundary(std::string boundary) {
  if (started_) return Fail(Errorf("multipart: SetBoundary called after write"));
  if (boundary.empty() || boundary.size() > 70) return Fail(Errorf("multipart: invalid boundary length"));
  static const std::string_view allowed = "'()+_,-./:=? ";
  for (size_t i = 0; i < boundary.size(); ++i) {
    char c = boundary[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              allowed.find(c) != std::string_view::npos;
    if (!ok || (c == ' ' && i + 1 == boundary.size())) {
      return Fail(Errorf("multipart: invalid boundary character"));
    }
  }
  boundary_ = std::move(boundary);
  return {};
}

std::string MultipartWriter::FormDataContentType() const {
  std::string b = boundary_;
  // Boundaries with special characters must be quoted in the header.
  if (b.find_first_of("()<>@,;:\\\"/[]?= ") != std::string::npos) b = "\"" + b + "\"";
  return "multipart/form-data; boundary=" + b;
}

Status MultipartWriter::BeginPart(std::string_view headers) {
  if (closed_) return Fail(Errorf("multipart: writer is closed"));
  body_ += started_ ? "\r\n--" : "--";
  body_ += boundary_;
  body_ += "\r\n";
  body_ += headers;
  body_ += "\r\n";
  started_ = true;
  return {};
}

Status MultipartWriter::CreateFormFile(std::string_view field, std::string_view filename,
                                       std::string_view data, std::string_view content_type) {
  std::string headers = fmt::format(
      "Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\nContent-Type: {}\r\n",
      EscapeQuotes(field), EscapeQuotes(filename), EscapeQuotes(content_type));
  if (auto st = BeginPart(headers); !st) return st;
  body_ += data;
  return {};
}

Status MultipartWriter::WriteField(std::string_view field, std::string_view value) {
  std::string headers =
      fmt::format("Content-Disposition: form-data; name=\"{}\"\r\n", EscapeQuotes(field));
  if (auto st = BeginPart(headers); !st) return st;
  body_ += value;
  return {};
}

Result<std::string> MultipartWriter::Close() {
  if (closed_) return Fail(Errorf("multipart: writer is closed"));
  if (started_) body_ += "\r\n";
  body_ += "--" + boundary_ + "--\r\n";
  closed_ = true;
  return std::move(body_);
}

}  // namespace kelm::net
