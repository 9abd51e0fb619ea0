// The two ways the launcher and the switch speak: a fixed message, and the
// pause that keeps a window opened for them readable.
#pragma once

#include <stddef.h>

#include "platform.h"

// A fixed message goes out as its bytes, without its NUL and unformatted.
template <size_t size>
inline void write_fixed(const char (&message)[size]) {
    platform_write(platform_stderr(), message, size - 1);
}

// Keeps a window that was opened for the program readable until the user
// has seen the message; a redirected input is never waited on.
inline void pause_if_console() {
    if (platform_is_console(platform_stdin())) {
        platform_read_char();
    }
}
