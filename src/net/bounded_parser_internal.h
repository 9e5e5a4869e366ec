#pragma once
// Private to src/net's Beast files: the HTTP message parser the server and
// the client read with. Nothing outside src/net includes this.

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace kelm::net::detail {

// Beast's field container keeps the length of a field's name and of its
// value (each plus two bytes) in 16 bits, and throws std::length_error for a
// longer one from inside the read that parses it, which no caller of an
// asynchronous read can catch. The longest name or value it holds:
inline constexpr std::size_t kMaxFieldPartBytes = std::numeric_limits<std::uint16_t>::max() - 2;

// Beast's parser, except that a header or trailer field whose name or value
// is longer than kMaxFieldPartBytes, or a field beyond the count set with
// field_limit, ends the read with http::error::header_limit ("header limit
// exceeded"), the same error as a header over the parser's overall limit.
// Requires external synchronisation, as Beast's parser does.
template <bool isRequest, class Body>
class BoundedParser final : public boost::beast::http::parser<isRequest, Body> {
 public:
  // Header and trailer fields together; no bound on their number by
  // default (the header's byte limit still holds).
  void field_limit(std::size_t n) { field_limit_ = n; }

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    // Each field costs an element and a copy wherever the message goes,
    // whatever its bytes: many empty ones are refused before they are kept.
    if (++fields_ > field_limit_ || name_string.size() > kMaxFieldPartBytes || value.size() > kMaxFieldPartBytes) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }

  std::size_t field_limit_ = std::numeric_limits<std::size_t>::max();
  std::size_t fields_ = 0;
};

}  // namespace kelm::net::detail
