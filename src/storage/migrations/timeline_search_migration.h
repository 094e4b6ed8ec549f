#pragma once
// The indexes behind the history timeline's filters: one per payload field a
// page filters on, and for the text search a trigram full-text index of the
// payloads plus the distinct heads (summary, type and source) with how many
// events carry each, all kept in step with the events by triggers.
//
// Heads come from a small set of labels while payloads vary, so a searched
// text found in a head is counted from that head's number of events instead
// of being matched in every one of them. Payloads are made of members that
// repeat as much (a status, a tool, the run's id): each payload's text is cut
// into members, and every distinct member is counted per head and per slot,
// so a text that many payloads hold in one slot is counted the same way.
// Both counts are also kept per workspace, for a search in one workspace.

#include "common/result.h"
#include "storage/storage_error.h"

namespace qm {

class Connection;

// The text a timeline search looks in, as an SQL expression over one events
// row (`row` is "new.", "old." or "" for the row in scope): lower-case in
// ASCII, as the search's own comparison. It is the head, a space and the
// payload.
#define QM_TIMELINE_SEARCH_TEXT(row)                                                                                   \
    "lower(" row "summary || ' ' || " row "type || ' ' || " row "source || ' ' || " row "payload_json)"

// The head of the searched text: everything before the space that precedes
// the payload. `events_search_head_idx` is made on this very expression.
#define QM_TIMELINE_HEAD_TEXT(row) "lower(" row "summary || ' ' || " row "type || ' ' || " row "source)"

// The rest of the searched text, as the payload index holds it: the space
// after the head, then the payload.
#define QM_TIMELINE_PAYLOAD_SEARCH_TEXT(row) "(' ' || lower(" row "payload_json))"

// The payload's searched text (QM_TIMELINE_PAYLOAD_SEARCH_TEXT) cut into
// members, as a JSON array of texts whose concatenation is that text: it is
// cut before every '"' that follows a ',' (in JSON text, only where a member
// or an element begins). A text that is not a valid array once cut (a raw
// control character) stays whole. A searched text that does not hold ',"'
// therefore never runs from one member into the next.
#define QM_TIMELINE_PAYLOAD_MEMBERS(row)                                                                               \
    "(SELECT CASE WHEN json_valid(cut) THEN cut ELSE json_array(whole) END FROM (SELECT whole, '[\"' || "              \
    "replace(replace(replace(whole, '\\', '\\\\'), '\"', '\\\"'), ',\\\"', ',\",\"\\\"') || '\"]' AS cut "             \
    "FROM (SELECT " QM_TIMELINE_PAYLOAD_SEARCH_TEXT(row) " AS whole)))"

// A member's label: its text up to the first '":' (the key of a member that
// has one), or nothing. A member's slot is its label and its occurrence, the
// how-manieth member of its event with that label; an event has at most one
// member in each slot.
#define QM_TIMELINE_MEMBER_LABEL(member)                                                                               \
    "(CASE WHEN instr(" member ", '\":') > 0 THEN substr(" member ", 1, instr(" member ", '\":') + 1) ELSE '' END)"

// A top-level member of an events row's payload as the filters read it: a
// payload that is not JSON has none. The indexes are made on these very
// expressions, so a filter written with them uses its index.
#define QM_TIMELINE_PAYLOAD_FIELD(key)                                                                                 \
    "(CASE WHEN json_valid(payload_json) THEN json_extract(payload_json, '$." key "') END)"

// Creates the indexes, the head counts, the payload full-text table, the
// member counts, both counts per workspace and their triggers when they are
// missing, and fills the
// counts and the full-text table from the events stored before them (each
// table's absence is its marker). A store whose full-text table held the
// whole searched text loses that table for these. Runs inside the schema
// upgrade's transaction.
Result<void, StorageError> ensure_timeline_search_indexes(Connection& connection);

}  // namespace qm
