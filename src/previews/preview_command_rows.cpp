#include "previews/preview_command_rows.h"

#include "app/commands/command_row.h"
#include "previews/preview_views.h"

namespace qm {

std::vector<app::CommandRow> preview_command_rows()
{
    using namespace app;
    return {
        command("phase_two_create_preview", Mode::Async, ErrorForm::String, &phase_two_create_preview),
        command("phase_two_update_preview", Mode::Async, ErrorForm::String, &phase_two_update_preview),
        command("phase_two_navigate_preview", Mode::Async, ErrorForm::String, &phase_two_navigate_preview),
        command("phase_two_destroy_preview", Mode::Async, ErrorForm::String, &phase_two_destroy_preview),
        command_without_payload("phase_two_list_previews", Mode::Sync, ErrorForm::String, &phase_two_list_previews),
        command("phase_two_preview_operation", Mode::Async, ErrorForm::String, &phase_two_preview_operation),
    };
}

}  // namespace qm
