// The switch's own Win32 calls: its state files. W entry points only.
#include <windows.h>

#include "switch_platform.h"

// Opens with FILE_SHARE_DELETE as well as read sharing, so the file may still be renamed or
// deleted by others while it is open. A missing or unopenable file gives 0 and an empty string. A
// failed read also gives 0 and an empty string.
size_t platform_read_state(const text_unit* path, char* bytes, size_t capacity) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        bytes[0] = 0;
        return 0;
    }
    DWORD read = 0;
    // A single read of at most capacity - 1 bytes keeps room for the terminator at bytes[read].
    // For example, with capacity 64 and a 100-byte file, 63 bytes are read and bytes[63] is set to
    // 0.
    if (!ReadFile(file, bytes, static_cast<DWORD>(capacity - 1), &read, nullptr)) {
        read = 0;
    }
    CloseHandle(file);
    bytes[read] = 0;
    return read;
}

bool platform_utf8_to_text(const char* bytes, text_unit* text, size_t capacity) {
    // Passing -1 converts through the terminator, so the terminator is counted in written. Invalid
    // UTF-8 or a too-small buffer makes the call return 0, and the output is then left empty.
    const int written = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, -1, text,
                                            static_cast<int>(capacity));
    if (written == 0) {
        text[0] = 0;
    }
    return written != 0;
}

bool platform_replace_state(const text_unit* path, const text_unit* temporary,
                            const char* bytes, size_t count) {
    // The bytes go to the temporary file first and only replace path by a rename, so path never
    // holds a partly written state.
    HANDLE file = CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    // A short write counts as failure. The flush puts the data on disk before the rename can
    // expose it.
    const bool whole = WriteFile(file, bytes, static_cast<DWORD>(count), &written, nullptr) &&
                       written == count && FlushFileBuffers(file);
    CloseHandle(file);
    if (!whole) {
        DeleteFileW(temporary);
        return false;
    }
    // MOVEFILE_WRITE_THROUGH makes the call return only after the move itself has been flushed.
    return MoveFileExW(temporary, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
           0;
}

void platform_remove(const text_unit* path) { DeleteFileW(path); }

size_t platform_system_folder(text_unit* folder, size_t capacity) {
    const UINT count = GetSystemDirectoryW(folder, static_cast<UINT>(capacity));
    // When the buffer is too small, GetSystemDirectoryW returns the size it needs, which is at
    // least capacity, so that case gives 0 just like a failure. For example, capacity 10 for a
    // 20-unit path returns 0.
    return count < capacity ? count : 0;
}

// command_line is writable because CreateProcessW may modify it. The child gets no console and is
// not waited on, so both handles are closed at once.
bool platform_start_detached(text_unit* command_line) {
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessW(nullptr, command_line, nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                        &process)) {
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}
