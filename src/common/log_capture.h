#pragma once
// For tests that check what was logged: while a `LineCapture` lives, every
// line the log writes (from any thread) is also kept in it, as composed,
// without the time and level prefix of the file.

#include <memory>
#include <string>
#include <vector>

namespace qm::log {

// Declared in common/log.h, which this header leaves out so that the log's
// own source can include it.
enum class Level;

struct CapturedLine {
    Level level;
    std::string text;
};

class LineCapture {
public:
    LineCapture();
    ~LineCapture();
    LineCapture(const LineCapture&) = delete;
    LineCapture& operator=(const LineCapture&) = delete;

    std::vector<CapturedLine> lines() const;
    // Every captured text, each followed by a line break.
    std::string text() const;

    struct Lines;

private:
    std::shared_ptr<Lines> lines_;
};

}  // namespace qm::log
