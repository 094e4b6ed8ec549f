#include "common/text_characters.h"

#include "common/text.h"

namespace qm {

std::string first_characters(std::string_view text, std::size_t count)
{
    std::size_t pos = 0;
    for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken)
        next_code_point(text, pos);
    return std::string(text.substr(0, pos));
}

}  // namespace qm
