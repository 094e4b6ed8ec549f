#include "desktop_snapshot/snapshot_changes.h"

#include "desktop_snapshot/desktop_snapshot.h"

#include <memory>

namespace qm {

Result<JsonReplyText, CommandError> desktop_snapshot_changes_text(const WorkspaceServices& services, std::int64_t since)
{
    // The whole page form's writer, given the members to write.
    return JsonReplyText{TRY(desktop_snapshot_changes_reply_text(services, since))};
}

}  // namespace qm
