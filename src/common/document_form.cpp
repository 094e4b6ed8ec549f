/*
 * Keeps the form per thread, whole by default; a scope sets it and puts the previous one back, so
 * scopes nest.
 */
#include "common/document_form.h"

namespace qm {

namespace {

thread_local DocumentForm form_in_force = DocumentForm::whole;

}  // namespace

DocumentForm current_document_form() { return form_in_force; }

DocumentFormScope::DocumentFormScope(DocumentForm form) : previous_(form_in_force) { form_in_force = form; }

DocumentFormScope::~DocumentFormScope() { form_in_force = previous_; }

}  // namespace qm
