#pragma once
// A JSON value carried as it is in a record's member, and declared to the
// interface in the shape of the described type T: a value that its own
// writer has written already (written again without a second pass), or a
// request member that the handler reads itself (so that a value that does
// not read is the command's own refusal, not the argument reader's). Where
// it is used, give the reader or the writer it travels by:
//   template <> Result<ShapedJson<T>, Error> record::read<ShapedJson<T>>(const boost::json::value&);
//   template <> boost::json::value record::write<ShapedJson<T>>(const ShapedJson<T>&);
// and build its rows where T is complete.

#include "common/json/record.h"

#include <boost/json/value.hpp>

namespace qm {

template <class T>
struct TypeScriptTraits;

template <class T>
struct ShapedJson {
    boost::json::value value;
};

template <class T>
struct TypeScriptTraits<ShapedJson<T>> {
    using shape = T;
};

}  // namespace qm
