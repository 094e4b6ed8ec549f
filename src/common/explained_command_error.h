#pragma once
// A command error whose fixed sentence is followed by words that say why:
// git's own words for a change it refused, or the rule a refused request
// breaks. It keeps the error form {"code": …, "message": …}.

#include "common/command_error.h"

#include <boost/json/fwd.hpp>

#include <string>

namespace qm {

struct ExplainedCommandError : CommandError {
    ExplainedCommandError(const CommandError& error, std::string why = {}) : CommandError(error), words(std::move(why))
    {
    }
    std::string words;

    // The error's sentence, then the words when there are any.
    std::string full_message() const;
    // {"code": …, "message": full_message()}.
    boost::json::value to_json() const;
};

}  // namespace qm
