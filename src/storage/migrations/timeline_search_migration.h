#pragma once
// The indexes behind the history timeline's filters: one per payload field a
// page filters on, and a trigram full-text index of the text a search looks
// in, kept in step with the events by triggers.

#include "common/result.h"
#include "storage/storage_error.h"

namespace qm {

class Connection;

// The text a timeline search looks in, as an SQL expression over one events
// row (`row` is "new", "old" or a table name): lower-case in ASCII, as the
// search's own comparison.
#define QM_TIMELINE_SEARCH_TEXT(row) \
    "lower(" row ".summary || ' ' || " row ".type || ' ' || " row ".source || ' ' || " row ".payload_json)"

// A top-level member of an events row's payload as the filters read it: a
// payload that is not JSON has none. The indexes are made on these very
// expressions, so a filter written with them uses its index.
#define QM_TIMELINE_PAYLOAD_FIELD(key) \
    "(CASE WHEN json_valid(payload_json) THEN json_extract(payload_json, '$." key "') END)"

// Creates the indexes, the full-text table and its triggers when they are
// missing, and fills the full-text table from the events stored before it
// existed (its absence is the marker). Runs inside the schema upgrade's
// transaction.
Result<void, StorageError> ensure_timeline_search_indexes(Connection& connection);

}  // namespace qm
