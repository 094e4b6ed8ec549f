#pragma once
// Cutting a language server's standard output into messages: header lines
// with an exactly spelled Content-Length, an empty line, then that many
// bytes of JSON, at most 2 MiB each.

#include "common/result.h"

#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm::lsp {

inline constexpr std::size_t MAX_MESSAGE_BYTES = 2'097'152;

class LspFrameReader {
public:
    // The messages completed by `chunk`, or the failure text that ends the reader.
    Result<std::vector<boost::json::value>, std::string> feed(std::string_view chunk);

private:
    std::string pending_;
};

}  // namespace qm::lsp
