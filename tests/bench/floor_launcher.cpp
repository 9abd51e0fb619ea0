// The least launcher: starts the interpreter beside it and waits, nothing
// else: no runtime library, no paths worked out, no messages. It is what
// Harbor-Lantern's overhead is measured against. Started in the bundle
// folder, so the relative path names the bundled interpreter. Built with
// FLOOR_SWITCH, it is the least switch instead: it starts the launcher of
// the version "1.0" beside it.
#include <windows.h>

extern "C" [[noreturn]] void floor_start() {
#ifdef FLOOR_SWITCH
    const wchar_t application[] = L"1.0\\Harbor-Lantern.exe";
    wchar_t command_line[] = L"\"1.0\\Harbor-Lantern.exe\"";
#else
    const wchar_t application[] = L"python\\python.exe";
    wchar_t command_line[] = L"\"python\\python.exe\" firstrun.py";
#endif
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    DWORD code = 1;
    if (CreateProcessW(application, command_line, nullptr, nullptr, TRUE, 0,
                       nullptr, nullptr, &startup, &process)) {
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &code);
    }
    ExitProcess(code);
}
