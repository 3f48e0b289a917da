#pragma once

// A Beast parser for bytes a peer sends. Its callbacks may run inside a read's own completion
// handler, where an exception would end the process: each turns what it cannot take into the
// read's failure. Fields after a chunked body (trailers) and chunk extensions are counted and
// dropped, never kept.

#include <cstddef>
#include <exception>
#include <optional>
#include <string>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <fmt/format.h>

namespace tq::http_framing {

template <bool isRequest, class Body>
class GuardedParser final : public boost::beast::http::parser<isRequest, Body> {
 public:
  // `framing_limit` bounds the trailer fields together and any one chunk's extensions; `head`
  // names the head in a refusal ("request head", "answer head").
  GuardedParser(std::size_t framing_limit, const char* head) : framing_limit_(framing_limit), head_(head) {}

  // What a refused message broke, in words; none when the parser's own code says it.
  std::optional<std::string> refused;

 private:
  void refuse(std::string why, boost::system::error_code& ec) {
    if (!refused) refused = std::move(why);
    ec = boost::beast::http::error::header_limit;
  }

  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::system::error_code& ec) override {
    if (this->is_header_done()) {
      trailer_bytes_ += name_string.size() + value.size() + 4;
      if (trailer_bytes_ > framing_limit_) refuse(fmt::format("trailer fields exceed {} bytes", framing_limit_), ec);
      return;
    }
    try {
      this->get().insert(name, name_string, value);
    } catch (const std::exception& e) {
      refuse(fmt::format("{} field refused: {}", head_, e.what()), ec);
    } catch (...) {
      refuse(fmt::format("{} field refused", head_), ec);
    }
  }

  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions,
                            boost::system::error_code& ec) override {
    if (extensions.size() > framing_limit_) {
      refuse(fmt::format("chunk extensions exceed {} bytes", framing_limit_), ec);
    }
  }

  std::size_t framing_limit_;
  const char* head_;
  std::size_t trailer_bytes_ = 0;
};

}  // namespace tq::http_framing
