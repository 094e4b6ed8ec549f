#pragma once
// The shell's `document` plugin: `run_rows` reads the stored rows of one run
// in bounded pages for the application's page, which reads the document in
// its own form, without those rows. A shell plugin, not an application
// command: the page alone asks for it, and the command table stays as the
// application's commands are.

namespace qm::shell {
class WindowShell;
}

namespace qm::app {

class Executors;

// Registers `plugin:document|run_rows`. Each call runs as blocking work: it
// waits for the store lock, which the serving thread must never do.
void register_document_plugin(shell::WindowShell& shell, Executors& executors);

}  // namespace qm::app
