#pragma once
// Which form of the desktop document a caller reads. The application's own
// page reads its runs without their stored rows (output chunks and events),
// which it reads per run and in pages, so that stored work never weighs on a
// snapshot it asks for; every other caller (a script, the phone) reads the
// whole document.

#include <string_view>

namespace qm {

enum class DocumentForm { whole, page };

// The form a caller names ("page"); any other name, or none, is the whole.
constexpr DocumentForm document_form_named(std::string_view name)
{
    return name == "page" ? DocumentForm::page : DocumentForm::whole;
}

}  // namespace qm
