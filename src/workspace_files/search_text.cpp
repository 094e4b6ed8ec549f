/*
 * Lowercases, orders and scores names and paths as UTF-8 text, without touching the file system.
 * Lowercasing and the natural order both step through text with decode, which yields one code
 * point at a time and lets malformed bytes through; encode writes lowercased characters back. The
 * query score lowercases path and query first and then matches bytes. The only shared state is a
 * locale object, made on first use and kept for the life of the process.
 */
#include "workspace_files/search_text.h"

#include "common/ascii.h"
#include "common/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

namespace qm {

namespace {

// Decodes one scalar value of valid UTF-8 at `at`; advances `at`. A byte
// that does not start a valid sequence comes back as itself with `valid`
// cleared.
char32_t decode(std::string_view text, std::size_t& at, bool& valid)
{
    auto byte = static_cast<unsigned char>(text[at]);
    valid = true;
    if (byte < 0x80) {
        ++at;
        return byte;
    }
    // A continuation byte (0x80 to 0xBF) cannot start a character and gets length 0. The size test
    // keeps the loop below from reading past the end when the text stops in the middle of a
    // sequence.
    int length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
    if (length == 0 || at + static_cast<std::size_t>(length) > text.size() ||
        !is_valid_utf8(text.substr(at, static_cast<std::size_t>(length)))) {
        valid = false;
        ++at;
        return byte;
    }
    // The mask drops the length marker of the lead byte: for E2 82 AC, 0xE2 & 0x0F gives 2, and
    // two shifts by 6 bits bring in 0x02 and 0x2C to make 0x20AC.
    char32_t value = byte & (0xFF >> (length + 1));
    for (int i = 1; i < length; ++i)
        value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    at += static_cast<std::size_t>(length);
    return value;
}

void encode(char32_t value, std::string& out)
{
    if (value < 0x80) {
        out += static_cast<char>(value);
    } else if (value < 0x800) {
        out += static_cast<char>(0xC0 | (value >> 6));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else if (value < 0x10000) {
        out += static_cast<char>(0xE0 | (value >> 12));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (value >> 18));
        out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    }
}

// A separate locale object keeps the case mapping independent of the process locale. The static is
// initialised once even when several threads arrive together; where C.UTF-8 cannot be made, the
// plain C locale takes its place.
locale_t utf8_locale()
{
    static locale_t locale = [] {
        locale_t made = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return made ? made : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    return locale;
}

std::size_t common_digits_end(std::string_view text, std::size_t at)
{
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
        ++at;
    return at;
}

}  // namespace

std::string lowercase_text(std::string_view text)
{
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii)
        return ascii_lower(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        bool valid = true;
        auto start = at;
        auto value = decode(text, at, valid);
        if (!valid) {
            out += text[start];
            continue;
        }
        // towlower_l maps one character to one, so the two-character result for U+0130 is written
        // out here.
        if (value == 0x130) {
            out += "i\xCC\x87";
            continue;
        }
        encode(static_cast<char32_t>(::towlower_l(static_cast<wint_t>(value), utf8_locale())), out);
    }
    return out;
}

std::string lowercase_extension(std::string_view name)
{
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    auto extension = name.substr(dot + 1);
    if (!is_valid_utf8(extension))
        return {};
    return ascii_lower(extension);
}

bool is_image_path(std::string_view path)
{
    // Only the last piece counts, so the dot in "shots.png/readme" does not make an image.
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto extension = lowercase_extension(name);
    static constexpr std::string_view images[] = {"bmp", "gif", "ico", "jpg", "png", "svg", "avif", "jpeg", "webp"};
    return std::find(std::begin(images), std::end(images), extension) != std::end(images);
}

int natural_path_order(std::string_view a, std::string_view b)
{
    std::size_t i = 0;
    std::size_t j = 0;
    for (;;) {
        if (i >= a.size())
            return j >= b.size() ? 0 : -1;
        if (j >= b.size())
            return 1;
        if (a[i] >= '0' && a[i] <= '9' && b[j] >= '0' && b[j] <= '9') {
            auto a_end = common_digits_end(a, i);
            auto b_end = common_digits_end(b, j);
            auto a_run = a.substr(i, a_end - i);
            auto b_run = b.substr(j, b_end - j);
            // Runs are compared as digit strings, so a long number cannot overflow. For a run of
            // zeros alone find_first_not_of returns npos, which min turns into the run's size,
            // leaving an empty value.
            auto a_value = a_run.substr(std::min(a_run.find_first_not_of('0'), a_run.size()));
            auto b_value = b_run.substr(std::min(b_run.find_first_not_of('0'), b_run.size()));
            // Without leading zeros the longer value is the larger: "file2" comes before "file10"
            // because 1 digit is fewer than 2.
            if (a_value.size() != b_value.size())
                return a_value.size() < b_value.size() ? -1 : 1;
            // The significant digits decide (so "1" comes before "002");
            // equal values put the run with fewer leading zeros first.
            if (int c = a_value.compare(b_value); c != 0)
                return c < 0 ? -1 : 1;
            if (a_run.size() != b_run.size())
                return a_run.size() < b_run.size() ? -1 : 1;
            i = a_end;
            j = b_end;
            continue;
        }
        bool valid = true;
        auto ca = decode(a, i, valid);
        auto cb = decode(b, j, valid);
        if (ca < 0x80)
            ca = static_cast<unsigned char>(ascii_lower(static_cast<char>(ca)));
        if (cb < 0x80)
            cb = static_cast<unsigned char>(ascii_lower(static_cast<char>(cb)));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
}

std::optional<std::uint64_t> path_query_score(std::string_view relative_path, std::string_view query)
{
    std::string path(relative_path);
    std::replace(path.begin(), path.end(), '\\', '/');
    path = lowercase_text(path);
    auto slash = path.rfind('/');
    // A view into `path`, which must not change from here on.
    std::string_view name = slash == std::string::npos ? std::string_view(path)
                                                       : std::string_view(path).substr(slash + 1);

    std::string needle = lowercase_text(trim(query));
    needle.erase(std::remove(needle.begin(), needle.end(), ' '), needle.end());
    if (needle.empty())
        return std::nullopt;
    if (name == needle)
        return 0;
    // "main" on "src/main.cpp" scores 10 + 4 = 14. The cap of 20 keeps prefix matches at 30 or
    // below, ahead of matches further inside the name, which start at 36.
    if (name.starts_with(needle))
        return 10 + std::min<std::uint64_t>(20, name.size() - needle.size());
    if (auto at = name.find(needle); at != std::string_view::npos)
        return 35 + at;
    if (auto at = path.find(needle); at != std::string::npos)
        return 60 + at;

    // Takes the earliest place for each character in turn and adds up the bytes skipped, including
    // those before the first. "sm" on "src/main.cpp" finds s at 0 and m at 4, skips 3 and scores
    // 103.
    std::uint64_t gaps = 0;
    std::size_t from = 0;
    for (std::size_t at = 0; at < needle.size();) {
        bool valid = true;
        auto start = at;
        decode(needle, at, valid);
        auto character = std::string_view(needle).substr(start, at - start);
        auto found = path.find(character, from);
        if (found == std::string::npos)
            return std::nullopt;
        gaps += found - from;
        from = found + character.size();
    }
    return 100 + gaps + path.size() / 100;
}

std::string join_relative_path(std::string_view folder, std::string_view name)
{
    if (folder.empty())
        return std::string(name);
    std::string joined(folder);
    joined += '/';
    joined += name;
    return joined;
}

}  // namespace qm
