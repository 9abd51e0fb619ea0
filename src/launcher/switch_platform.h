// The platform services the switch uses beyond the launcher's: its small
// state files, read and replaced whole.
#pragma once

#include <stddef.h>

#include "launch_plan.h"

// Up to capacity - 1 bytes of the file, NUL-terminated; the count read, 0
// when the file is not there or cannot be read.
size_t platform_read_state(const text_unit* path, char* bytes, size_t capacity);
// UTF-8 to UTF-16 into capacity code units, NUL-terminated; false when it
// does not fit or is not UTF-8.
bool platform_utf8_to_text(const char* bytes, text_unit* text, size_t capacity);
// Written beside (as temporary), flushed to the disk, then moved over path
// in one step: a reader finds the old bytes or the new, never part of them.
bool platform_replace_state(const text_unit* path, const text_unit* temporary,
                            const char* bytes, size_t count);
void platform_remove(const text_unit* path);
// The system folder (System32) into capacity code units; the count, 0 on
// failure or when it does not fit.
size_t platform_system_folder(text_unit* folder, size_t capacity);
// Started on its own, in no console, never waited for; false when it
// could not be.
bool platform_start_detached(text_unit* command_line);
