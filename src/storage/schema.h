#pragma once
// The schema batch: every table and index of the store, created when missing.

namespace qm {

// One multi-statement script, safe to run on every open: each table and index
// is guarded by IF NOT EXISTS, and the closing statements that rebuild the
// one-in-flight-run index of routines are written to be repeated. Columns that
// later versions added reach older databases through the upgrade list.
extern const char* const SCHEMA_BATCH;

}  // namespace qm
