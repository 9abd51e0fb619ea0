// Messages of the windowed launcher. It has no console, so each message is a
// dialog box titled with the product name, and the box is the pause: the run
// ends once the user has closed it. Standard input is never read.
//
// Its child, pythonw.exe, has no console either: what it writes to standard
// error would go nowhere, and a failed app would say nothing of why. So its
// standard error is a pipe the launcher reads while the child runs: all of it
// is kept in a file under %LOCALAPPDATA%\<product>, and the dialog of a
// failure shows its last lines and names the file. Standard input and output
// are NUL: under Wine, pythonw.exe dies at start when a standard handle is a
// file, and nothing must block on a pipe nobody reads.
// stdio.h before any other header, so that _snprintf is msvcrt's own.
#include <stdio.h>
#include <windows.h>

#include "child_output.h"
#include "platform.h"

namespace {

// Room for the longest message the run writes (under 120 bytes, a 32-bit
// number included), so nothing is ever cut.
constexpr size_t message_capacity = 256;
// String 1 of the launcher's own string table: the product name, which the
// packer brands together with the version resource's ProductName. The
// packer allows at most 100 characters.
constexpr UINT product_name_id = 1;
constexpr int title_capacity = 128;
constexpr wchar_t unbranded_title[] = L"Harbor-Lantern";
// The end of the child's error output that the dialog shows: a traceback's
// last lines name the exception. The whole of it is in the file.
constexpr size_t tail_capacity = 1536;
constexpr int shown_lines = 12;
// A message with the product's name before it; with a failure's report, its
// tail as UTF-16 and the file's path after it too.
constexpr size_t message_box_capacity = title_capacity + message_capacity;
constexpr size_t report_box_capacity = message_box_capacity + tail_capacity + MAX_PATH + 96;

// On the heap: MinGW puts zero-filled globals into the file itself, which
// would double the launcher's size.
struct Capture {
    HANDLE report;
    bool report_whole;
    wchar_t report_path[MAX_PATH];
    // A ring of the last tail_capacity bytes written.
    char tail[tail_capacity];
    size_t tail_written;
    // The dialog's text, too large for a frame of the stack: ARM64 builds
    // have no stack probe to grow one past a page.
    wchar_t last[tail_capacity + 1];
    wchar_t text[report_box_capacity];
};
Capture* capture = nullptr;

const wchar_t* product_name(wchar_t (&title)[title_capacity]) {
    if (LoadStringW(GetModuleHandleW(nullptr), product_name_id, title,
                    title_capacity) <= 0) {
        return unbranded_title;
    }
    return title;
}

#ifndef HL_SWITCH
constexpr wchar_t report_name[] = L"\\last-errors.txt";
HANDLE error_read = nullptr;
HANDLE error_write = nullptr;
HANDLE null_device = INVALID_HANDLE_VALUE;

// %LOCALAPPDATA%\<product>\last-errors.txt; false when there is no such
// folder to be had.
bool make_report_path(wchar_t (&report_path)[MAX_PATH]) {
    const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", report_path, MAX_PATH);
    wchar_t title[title_capacity];
    const wchar_t* name = product_name(title);
    const size_t name_length = static_cast<size_t>(lstrlenW(name));
    if (length == 0 || length + 1 + name_length + sizeof report_name / sizeof(wchar_t) >
                           MAX_PATH) {
        return false;
    }
    report_path[length] = L'\\';
    lstrcpyW(report_path + length + 1, name);
    lstrcatW(report_path, report_name);
    return true;
}

// The file and its folder, made when the child first writes: a run that
// writes nothing leaves nothing on the user's PC.
HANDLE open_report(wchar_t (&report_path)[MAX_PATH]) {
    wchar_t* cut = report_path + lstrlenW(report_path) - (sizeof report_name /
                                                            sizeof(wchar_t) - 1);
    *cut = 0;
    CreateDirectoryW(report_path, nullptr);
    *cut = L'\\';
    return CreateFileW(report_path, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void keep(Capture& kept, const char* bytes, DWORD count) {
    if (kept.tail_written == 0 && kept.report_path[0] != 0) {
        kept.report = open_report(kept.report_path);
    }
    for (DWORD i = 0; i < count; ++i) {
        kept.tail[kept.tail_written++ % tail_capacity] = bytes[i];
    }
    DWORD written = 0;
    if (kept.report != INVALID_HANDLE_VALUE &&
        (!WriteFile(kept.report, bytes, count, &written, nullptr) || written != count)) {
        kept.report_whole = false;
    }
}
#endif

// The last lines of the tail, from a line's start, as UTF-16: the child
// writes UTF-8 (the launcher sets PYTHONUTF8).
size_t tail_text(const Capture& captured, wchar_t* out, size_t capacity) {
    const size_t written = captured.tail_written;
    const size_t kept = written < tail_capacity ? written : tail_capacity;
    char ordered[tail_capacity];
    for (size_t i = 0; i < kept; ++i) {
        ordered[i] = captured.tail[(written - kept + i) % tail_capacity];
    }
    size_t end = kept;
    while (end > 0 && (ordered[end - 1] == '\n' || ordered[end - 1] == '\r')) {
        --end;
    }
    size_t start = end;
    for (int lines = 0; start > 0; --start) {
        if (ordered[start - 1] == '\n' && ++lines == shown_lines) {
            break;
        }
    }
    // A cut through the first line would show half of it, or half of a
    // character.
    if (start == 0 && kept == tail_capacity) {
        while (start < end && ordered[start] != '\n') {
            ++start;
        }
        start += start < end;
    }
    if (start >= end) {
        return 0;
    }
    const int length = MultiByteToWideChar(CP_UTF8, 0, ordered + start,
                                           static_cast<int>(end - start), out,
                                           static_cast<int>(capacity - 1));
    out[length > 0 ? length : 0] = 0;
    return length > 0 ? static_cast<size_t>(length) : 0;
}

void append(wchar_t* text, size_t capacity, size_t& length, const wchar_t* more) {
    for (; *more && length + 1 < capacity; ++more) {
        text[length++] = *more;
    }
    text[length] = 0;
}

// A message as the dialog's text: UTF-8 (the switch's names an app and its
// versions as the packer wrote them) without a console's line feeds around.
void widen(const char* bytes, size_t count, wchar_t* text, size_t capacity,
           size_t& length) {
    while (count > 0 && bytes[count - 1] == '\n') {
        --count;
    }
    while (count > 0 && bytes[0] == '\n') {
        ++bytes;
        --count;
    }
    const int room = static_cast<int>(capacity - length - 1);
    const int written = count == 0 || room <= 0 ? 0 :
        MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(count), text + length, room);
    length += written > 0 ? static_cast<size_t>(written) : 0;
    text[length] = 0;
}

void show(const wchar_t* text) {
    wchar_t title[title_capacity];
    MessageBoxW(nullptr, text, product_name(title),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace

#ifdef HL_SWITCH
// The windowed switch's child is the windowed launcher, which keeps its own
// child's error output and shows its own dialogs: it is started as it is.
void child_output_prepare(STARTUPINFOW&) {}
void child_output_started() {}
void child_output_drain(HANDLE) {}
#else
void child_output_prepare(STARTUPINFOW& startup) {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    capture = static_cast<Capture*>(platform_allocate(sizeof(Capture)));
    null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                              OPEN_EXISTING, 0, nullptr);
    if (capture == nullptr || null_device == INVALID_HANDLE_VALUE ||
        !CreatePipe(&error_read, &error_write, &inherited, 1 << 16)) {
        // The child runs as it would have without, its output lost: no
        // reason to refuse it.
        capture = nullptr;
        error_read = error_write = nullptr;
        return;
    }
    // The launcher's end stays its own, or the pipe would never end.
    SetHandleInformation(error_read, HANDLE_FLAG_INHERIT, 0);
    startup.dwFlags |= STARTF_USESTDHANDLES;
    startup.hStdInput = null_device;
    startup.hStdOutput = null_device;
    startup.hStdError = error_write;
    capture->tail_written = 0;
    capture->report_whole = true;
    capture->report = INVALID_HANDLE_VALUE;
    if (!make_report_path(capture->report_path)) {
        capture->report_path[0] = 0;
    }
}

void child_output_started() {
    // The start's error number, if it failed, is read after this.
    const DWORD error = GetLastError();
    if (error_write != nullptr) {
        CloseHandle(error_write);
    }
    if (null_device != INVALID_HANDLE_VALUE) {
        CloseHandle(null_device);
    }
    SetLastError(error);
}

void child_output_drain(HANDLE process) {
    if (capture == nullptr) {
        return;
    }
    // Read while the child runs, and stop when it ends, not when the pipe
    // does: a process it started may hold the pipe for long after (Wine's
    // own services do, started with the first program of a session). Each
    // pause without output is twice the last, up to a second, so a long
    // quiet run costs next to nothing and a burst waits at most that long
    // on a full pipe.
    char buffer[2048];
    DWORD pause = 16;
    bool ended = false;
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(error_read, nullptr, 0, nullptr, &available, nullptr)) {
            break;  // every holder has let go
        }
        if (available > 0) {
            DWORD got = 0;
            if (!ReadFile(error_read, buffer,
                          available < sizeof buffer ? available : sizeof buffer, &got,
                          nullptr) || got == 0) {
                break;
            }
            keep(*capture, buffer, got);
            pause = 16;
            continue;
        }
        if (ended) {
            break;  // what it wrote before it ended is all read
        }
        ended = WaitForSingleObject(process, pause) == WAIT_OBJECT_0;
        pause = pause < 1000 ? pause * 2 : 1000;
    }
    CloseHandle(error_read);
    if (capture->report != INVALID_HANDLE_VALUE) {
        CloseHandle(capture->report);
    } else if (capture->report_path[0] != 0) {
        // Each run's report replaces the last one's: a run that wrote
        // nothing takes the last one away.
        DeleteFileW(capture->report_path);
    }
}

#endif

// No stream: the dialog is the output.
OutputStream* platform_stderr() { return nullptr; }

void platform_write(OutputStream*, const char* bytes, size_t count) {
    wchar_t text[message_box_capacity];
    size_t length = 0;
    widen(bytes, count, text, message_box_capacity, length);
    show(text);
}

// The numbered messages say what the product did: "<product> stopped (code
// 3).", then what the app last wrote on its standard error, and where the
// whole of it is.
void platform_write_number(OutputStream*, const char* format, uint32_t value) {
    char message[message_capacity];
    const int count =
        _snprintf(message, sizeof message, format, static_cast<unsigned long>(value));
    wchar_t plain[message_box_capacity];
    wchar_t* text = capture != nullptr ? capture->text : plain;
    const size_t capacity = capture != nullptr ? report_box_capacity : message_box_capacity;
    wchar_t title[title_capacity];
    size_t length = 0;
    append(text, capacity, length, product_name(title));
    append(text, capacity, length, L" ");
    widen(message, count < 0 ? 0 : static_cast<size_t>(count), text, capacity, length);
    if (capture != nullptr && tail_text(*capture, capture->last, tail_capacity + 1) > 0) {
        append(text, capacity, length, L"\r\n\r\n");
        append(text, capacity, length, capture->last);
        if (capture->report != INVALID_HANDLE_VALUE) {
            append(text, capacity, length,
                   capture->report_whole ? L"\r\n\r\nThe whole error output is in "
                                         : L"\r\n\r\nPart of the error output is in ");
            append(text, capacity, length, capture->report_path);
            append(text, capacity, length, L".");
        }
    }
    show(text);
}

// Never a console: the box has already waited for the user.
platform_handle platform_stdin() { return nullptr; }
bool platform_is_console(platform_handle) { return false; }
void platform_read_char() {}
