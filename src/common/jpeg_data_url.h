#pragma once
// The JPEG image of a data URL, as pages hand screenshots over.

#include "common/result.h"

#include <string>
#include <string_view>

namespace qm {

// The JPEG bytes of a "data:image/jpeg;base64," URL, or a text saying why not.
Result<std::string, std::string> decode_jpeg_data_url(std::string_view text);

}  // namespace qm
