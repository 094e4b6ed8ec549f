#pragma once
// The phase_twelve commands of skills: saving one (a new version only when
// its text changes) and removing one. Each fails with a JSON string, the
// message itself, and answers with the connectors snapshot.

#include "common/json/record.h"
#include "connectors_snapshot/connectors_snapshot.h"
#include "plugins/command_checks.h"

#include <boost/describe/class.hpp>

#include <optional>
#include <string>

namespace qm {

class ApplicationState;

struct SaveSkillRequest {
    std::optional<std::string> id;
    std::string slug;
    std::string name;
    std::string description;
    std::string skill_markdown;
};
BOOST_DESCRIBE_STRUCT(SaveSkillRequest, (), (id, slug, name, description, skill_markdown))
template <>
struct RecordTraits<SaveSkillRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

ConnectorReply save_skill(ApplicationState& state, const SaveSkillRequest& request);
ConnectorReply remove_skill(ApplicationState& state, const IdRequest& request);

}  // namespace qm
