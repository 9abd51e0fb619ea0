// Where the child's standard streams go. The console launchers' child
// inherits the launcher's own console and streams. The windowed launcher's
// child has none worth inheriting: its standard error goes into a pipe the
// launcher reads, so that a failure's last words can be shown and its whole
// output kept for the user to send.
#pragma once

#include <windows.h>

// Before the start: sets the child's standard handles in startup, if the
// variant chooses them.
void child_output_prepare(STARTUPINFOW& startup);
// After the start, or its refusal: the launcher's copies of the child's
// ends are let go, so that the pipe ends when the child's last holder does.
void child_output_started();
// While the child runs: takes in all it writes, until it has ended.
void child_output_drain(HANDLE process);
