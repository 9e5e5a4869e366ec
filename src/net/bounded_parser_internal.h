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
// is longer than kMaxFieldPartBytes ends the read with
// http::error::header_limit ("header limit exceeded"), the same error as a
// header over the parser's overall limit. Requires external
// synchronisation, as Beast's parser does.
template <bool isRequest, class Body>
class BoundedParser final : public boost::beast::http::parser<isRequest, Body> {
 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (name_string.size() > kMaxFieldPartBytes || value.size() > kMaxFieldPartBytes) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};

}  // namespace kelm::net::detail
