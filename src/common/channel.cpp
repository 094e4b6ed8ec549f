/*
 * Any failure other than `full` gets the closed-channel sentence.
 */
#include "common/channel.h"

namespace qm {

const char* send_failure_text(SendFailure failure)
{
    return failure == SendFailure::full ? "sending on a full channel" : "sending on a closed channel";
}

}  // namespace qm
