// Removing a routine, with its bindings, selection and runs.
#include "routine_commands/routine_commands.h"

#include "app_state/application_state.h"
#include "routines/routine_store.h"
#include "storage/storage_error.h"

namespace qm {

ConnectorReply remove_routine(ApplicationState& state, const IdRequest& request)
{
    // Checked before the store is touched, so malformed text gets its own message and not a
    // storage failure.
    if (!is_uuid_text(request.id))
        return tl::unexpected(std::string("The routine id is invalid."));
    auto storage = [](const StorageError& error) { return storage_failure_sentence(error, "routines"); };
    // A storage failure returns here, so the snapshot below is built only after the delete has
    // succeeded.
    TRY(delete_routine(state.database(), request.id).map_error(storage));
    return connectors_snapshot_reply(state);
}

}  // namespace qm
