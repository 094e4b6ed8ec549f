/*
 * Joins the fixed sentence and the added words with one space; text and JSON share that one
 * message.
 */
#include "common/explained_command_error.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qm {

std::string ExplainedCommandError::full_message() const
{
    if (words.empty())
        return message;
    return std::string(message) + " " + words;
}

boost::json::value ExplainedCommandError::to_json() const
{
    return boost::json::object{{"code", code}, {"message", full_message()}};
}

}  // namespace qm
