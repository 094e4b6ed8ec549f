#pragma once
// A desktop snapshot document that its loader has written already, carried
// inside another command's reply as it is and declared to the interface as
// the document it is (the rows that carry it include
// desktop_snapshot/snapshot_document.h).

#include "common/json/shaped_json.h"

namespace qm {

struct DesktopSnapshotDocument;

using WrittenSnapshotDocument = ShapedJson<DesktopSnapshotDocument>;

namespace record {
template <>
inline boost::json::value write<WrittenSnapshotDocument>(const WrittenSnapshotDocument& document)
{
    return document.value;
}
}  // namespace record

}  // namespace qm
