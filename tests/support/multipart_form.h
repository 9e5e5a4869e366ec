#pragma once
// A strict multipart/form-data reader for tests: it checks what a client
// encoded (boundaries, CRLFs, part headers) rather than guessing around it.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http_server.h"

namespace kelm::test {

struct FormPart {
  net::HeaderFields headers;
  std::string name;      // from Content-Disposition
  std::string filename;  // from Content-Disposition; empty for plain fields
  std::string content_type;
  std::string data;
};

// Parses body with the boundary named in content_type. Fails on a content
// type that is not multipart, a missing boundary, a part without
// Content-Disposition form-data, or a body that does not end with the
// closing boundary.
Result<std::vector<FormPart>> ParseMultipartForm(std::string_view content_type, std::string_view body);

}  // namespace kelm::test
