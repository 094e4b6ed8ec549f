#pragma once
// A desktop snapshot document that its loader has written already, carried
// inside another command's reply as it is: written without a second pass,
// and declared to the interface as the document it is.

#include "common/json/record.h"

#include <boost/json/value.hpp>

namespace qm {

struct DesktopSnapshotDocument;

template <class T>
struct TypeScriptTraits;

struct WrittenSnapshotDocument {
    boost::json::value value;
};

// The declaring side (common/json/record_typescript.h) describes it as the
// described document; its rows include desktop_snapshot/snapshot_document.h.
template <>
struct TypeScriptTraits<WrittenSnapshotDocument> {
    using shape = DesktopSnapshotDocument;
};

namespace record {
template <>
inline boost::json::value write<WrittenSnapshotDocument>(const WrittenSnapshotDocument& document)
{
    return document.value;
}
}  // namespace record

}  // namespace qm
