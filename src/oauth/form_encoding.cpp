/*
 * Writes and reads form-encoded names and values. Encoding escapes each component before adding
 * separators, and parsing splits at the separators before decoding, so an escaped `&` or `=`
 * inside a value survives the round trip.
 */
#include "oauth/form_encoding.h"

#include "common/text.h"

namespace qm {

namespace {

std::string form_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
                   hex_digit_value(text[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A. An escape cut short, such as "%4" at the
            // end, fails the length test above and is copied as it stands.
            out.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::string form_encode_component(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that `c >> 4` stays within 0 to 15 for bytes above 127: 0xC3 becomes "%C3".
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                     c == '-' || c == '.' || c == '_';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

std::string form_encode(const FormPairs& pairs)
{
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Each pair adds at least its `=`, so `out` is empty only before the first one.
        if (!out.empty())
            out.push_back('&');
        out += form_encode_component(name);
        out.push_back('=');
        out += form_encode_component(value);
    }
    return out;
}

FormPairs parse_form_pairs(std::string_view query)
{
    FormPairs pairs;
    while (!query.empty()) {
        auto end = query.find('&');
        auto piece = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        // Skips the empty pieces that "a=1&&b=2" or a leading `&` produce.
        if (piece.empty())
            continue;
        // Only the first `=` splits, so "a=b=c" has the value "b=c".
        auto equals = piece.find('=');
        auto name = form_decode(piece.substr(0, equals));
        auto value = equals == std::string_view::npos ? std::string() : form_decode(piece.substr(equals + 1));
        pairs.emplace_back(std::move(name), std::move(value));
    }
    return pairs;
}

std::map<std::string, std::string> parse_form_query(std::string_view query)
{
    std::map<std::string, std::string> pairs;
    // The pairs come in the order sent, so a later assignment overwrites an earlier one.
    for (auto& [name, value] : parse_form_pairs(query))
        pairs[std::move(name)] = std::move(value);
    return pairs;
}

}  // namespace qm
