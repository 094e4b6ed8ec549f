#pragma once
// The TypeScript module of the command table's wire types, which the
// interface imports as ui/src/transport/wire.generated.ts.

#include "commands/dispatch.h"
#include "common/result.h"

#include <string>
#include <vector>

namespace qm::app {

// The declarations of every record the rows' requests and replies reach,
// once each, then `Commands`: each row's name to its `{ request; reply }`
// (`unknown` where the handler reads or writes the value by hand). Refused
// when two different types would be declared under one name.
Result<std::string, std::string> wire_types_module(const std::vector<CommandRow>& rows);

}  // namespace qm::app
