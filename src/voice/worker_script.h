#pragma once
// The text of the speech worker, a Python program that the voice service
// writes to `worker.py` in the voice folder and runs with the voice runtime.

#include <string_view>

namespace qm::voice {

std::string_view worker_script();

}  // namespace qm::voice
