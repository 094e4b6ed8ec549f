// The executable's side modes in a test build: the same process entry, with
// the Google hosts table compiled with the connector test hooks so that the
// Gmail relay and the YouTube tool server reach the loopback stand-in for
// Google. Never part of the application.
#include "app/process_entry.h"

int main(int argc, char** argv) { return qm::run_side_mode_or_continue(argc, argv).value_or(0); }
