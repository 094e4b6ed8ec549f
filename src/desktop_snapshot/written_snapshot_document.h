#pragma once
// A desktop snapshot document that its loader has written already, in the
// caller's form, carried inside another command's reply as it is. It is
// declared to the interface, which reads it in the page's form, as that
// document (the rows that carry it include
// desktop_snapshot/snapshot_document.h).

#include "common/json/shaped_json.h"

namespace qm {

struct DesktopSnapshotPageDocument;

using WrittenSnapshotDocument = ShapedJson<DesktopSnapshotPageDocument>;

namespace record {
template <>
inline boost::json::value write<WrittenSnapshotDocument>(const WrittenSnapshotDocument& document)
{
    return document.value;
}
}  // namespace record

}  // namespace qm
