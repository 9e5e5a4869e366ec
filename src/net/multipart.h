#pragma once
// multipart/form-data bodies built in memory: file parts and text fields in
// the order they are added, a random boundary unless one is set.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelm::net {

class MultipartWriter {
 public:
  // Draws a random boundary (60 hex characters).
  MultipartWriter();

  const std::string& Boundary() const { return boundary_; }
  // Replaces the boundary; only before the first part. A boundary is 1 to 70
  // characters from RFC 2046's set and does not end in a space.
  Status SetBoundary(std::string boundary);
  // "multipart/form-data; boundary=<boundary>"
  std::string FormDataContentType() const;

  // A file part: Content-Disposition form-data with name and filename, and
  // the given content type.
  Status CreateFormFile(std::string_view field, std::string_view filename, std::string_view data,
                        std::string_view content_type = "application/octet-stream");
  // A text field.
  Status WriteField(std::string_view field, std::string_view value);
  // Writes the closing boundary and returns the whole body; the writer is
  // finished afterwards.
  Result<std::string> Close();

 private:
  Status BeginPart(std::string_view headers);
  std::string boundary_;
  std::string body_;
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace kelm::net
