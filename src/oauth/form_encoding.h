#pragma once
// `application/x-www-form-urlencoded` as WHATWG writes and reads it: the
// bodies of token requests, the query of an authorization URL, and the
// query of the redirect that comes back.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// One name or value: ASCII letters, digits and `*-._` as they are, space as
// `+`, every other byte as %XX (upper-case hex).
std::string form_encode_component(std::string_view text);

// The pairs as `name=value`, joined with `&`, in the order given.
std::string form_encode(const FormPairs& pairs);

// The pairs of a query or form body (without the leading `?`) in the order
// sent: `+` read as space, %XX decoded (a malformed escape is kept as
// written), a piece without `=` gives an empty value.
FormPairs parse_form_pairs(std::string_view query);
// The same as a map; when a name repeats, its last value counts.
std::map<std::string, std::string> parse_form_query(std::string_view query);

}  // namespace qm
