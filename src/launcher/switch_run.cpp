// The switch's whole life: the exe at the top of an updatable app. It reads
// which version is current (moving to a staged one at this start, never
// while it runs), starts that version's launcher with the command tail as
// typed, in the same console, and hands back its exit code. A version whose
// app was never reached goes back to the previous one, in the same start.
#include "run.h"
#include "messages.h"
#include "platform.h"
#include "switch_platform.h"
#include "switch_plan.h"

namespace {

constexpr size_t path_capacity = module_path_capacity + version_capacity + 32;
// A state file's bytes: a version name, which the packer keeps to 100
// characters, in UTF-8.
constexpr size_t state_capacity = version_capacity * 3 + 4;

constexpr char own_folder_missing[] = "cannot find my own folder\n";
constexpr char no_version[] =
    "no version of the app to start: extract the whole zip file and start the "
    "exe from the extracted folder.\n";
constexpr char start_refused[] = "cannot start the app's launcher (error %lu)\n";

size_t length_of(const text_unit* text) {
    size_t length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return length;
}

// top\part[\last], cut to nothing when it would not fit.
void compose(text_unit* out, const text_unit* top, const text_unit* part,
             const text_unit* last = nullptr) {
    size_t at = 0;
    bool fits = true;
    const text_unit* pieces[] = {top, HL_TEXT("\\"), part, last ? HL_TEXT("\\") : nullptr,
                                 last};
    for (const text_unit* piece : pieces) {
        for (; piece != nullptr && *piece != 0; ++piece) {
            if (at + 1 >= path_capacity) {
                fits = false;
                break;
            }
            out[at++] = *piece;
        }
    }
    out[fits ? at : 0] = 0;
}

// Every buffer of the run, in one block from the heap: a small stack frame
// needs no probing, and zeroed statics would be stored in the exe itself.
// The command line of Windows Installer: its path, an MSI's, and options.
constexpr size_t install_capacity = 2 * module_path_capacity + 64;

struct Top {
    text_unit folder[module_path_capacity];
    // The switch's own file name, which each version's launcher also has.
    const text_unit* exe_name;
    char raw[3][state_capacity];  // each state file's bytes, for messages
    char name[state_capacity];
    char said[4 * state_capacity + 48];  // the way back's one line
    text_unit path[path_capacity];
    text_unit temporary[path_capacity];
    text_unit exe[path_capacity];
    char install_raw[module_path_capacity * 3 + 4];
    text_unit install[install_capacity];
    SwitchState state;
};

void read_version(Top& top, const text_unit* file, int which, VersionState& version) {
    text_unit* path = top.path;
    compose(path, top.folder, file);
    platform_read_state(path, top.raw[which], state_capacity);
    // The bytes for messages end where the name does.
    char* raw = top.raw[which];
    for (size_t i = 0; raw[i] != 0; ++i) {
        if (raw[i] == '\r' || raw[i] == '\n') {
            raw[i] = 0;
            break;
        }
    }
    platform_utf8_to_text(raw, version.name, version_capacity);
    clean_version_name(version.name);
    if (version.name[0] == 0) {
        raw[0] = 0;
        return;
    }
    compose(path, top.folder, version.name, top.exe_name);
    version.complete = path[0] != 0 && platform_exists(path);
    compose(path, top.folder, version.name, HL_TEXT("good"));
    version.good = platform_exists(path);
    compose(path, top.folder, version.name, HL_TEXT("bad"));
    version.bad = platform_exists(path);
}

bool make_current(Top& top, const char* raw, const text_unit* file = HL_TEXT("current")) {
    text_unit* path = top.path;
    text_unit* temporary = top.temporary;
    compose(path, top.folder, file);
    compose(temporary, top.folder, file);
    size_t length = length_of(temporary);
    for (const text_unit c : HL_TEXT(".new")) {
        temporary[length++] = c;
    }
    size_t count = 0;
    while (raw[count] != 0) {
        ++count;
    }
    return platform_replace_state(path, temporary, raw, count);
}

// Starts the version's launcher with the command tail; its exit code, or
// the refusal's report.
uint32_t run_version(Top& top, const VersionState& version, const text_unit* tail) {
    text_unit* exe = top.exe;
    compose(exe, top.folder, version.name, top.exe_name);
    const size_t capacity = length_of(exe) + length_of(tail) + 3;
    auto* line = static_cast<text_unit*>(platform_allocate(capacity * sizeof(text_unit)));
    if (line == nullptr) {
        platform_write_number(platform_stderr(), start_refused, 8);
        return 1;
    }
    size_t at = 0;
    line[at++] = '"';
    for (const text_unit* c = exe; *c != 0; ++c) {
        line[at++] = *c;
    }
    line[at++] = '"';
    for (const text_unit* c = tail; *c != 0; ++c) {
        line[at++] = *c;
    }
    line[at] = 0;
    ChildProcess child{};
    // The caller's working folder, as the command-line tool needs it; the
    // launcher finds everything from its own path.
    if (!platform_start(line, nullptr, child)) {
        OutputStream* err = platform_stderr();
        platform_write_number(err, start_refused, platform_last_error());
        pause_if_console();
        return 1;
    }
    uint32_t exit_code = 1;
    platform_wait(child.process);
    platform_exit_code(child.process, exit_code);
    platform_close(child.process);
    platform_close(child.thread);
    return exit_code;
}

// An installation that Windows Installer made moves to its next version by
// a newer MSI, which the updater downloaded, checked, and named in
// "install": it runs once nothing of the app runs any more, which only this
// exe, the last to end, knows. Tried once, whatever comes of it.
void run_pending_install(Top& top) {
    compose(top.path, top.folder, HL_TEXT("install"));
    if (platform_read_state(top.path, top.install_raw, sizeof top.install_raw) == 0) {
        return;
    }
    platform_remove(top.path);
    text_unit* msi = top.temporary;
    if (!platform_utf8_to_text(top.install_raw, msi, module_path_capacity)) {
        return;
    }
    for (const text_unit* c = msi; *c != 0; ++c) {
        if (*c == '"' || *c < ' ') {
            return;
        }
    }
    text_unit* line = top.install;
    line[0] = '"';
    size_t at = 1 + platform_system_folder(line + 1, module_path_capacity);
    if (at == 1) {
        return;
    }
    const text_unit* pieces[] = {HL_TEXT("\\msiexec.exe\" /i \""), msi,
                                 HL_TEXT("\" /passive /norestart")};
    for (const text_unit* piece : pieces) {
        for (; *piece != 0 && at + 1 < install_capacity; ++piece) {
            line[at++] = *piece;
        }
        if (*piece != 0) {
            return;
        }
    }
    line[at] = 0;
    platform_start_detached(line);
}

}  // namespace

uint32_t run_launcher() {
    auto* block = static_cast<Top*>(platform_allocate(sizeof(Top)));
    if (block == nullptr) {
        platform_write_number(platform_stderr(), start_refused, 8);
        return 1;
    }
    Top& top = *block;
    const uint32_t got = platform_module_path(top.folder, module_path_capacity);
    top.exe_name = nullptr;
    for (uint32_t i = got < module_path_capacity ? got : 0; i > 0; --i) {
        if (top.folder[i - 1] == '\\') {
            top.folder[i - 1] = 0;
            top.exe_name = top.folder + i;
            break;
        }
    }
    if (top.exe_name == nullptr) {
        write_fixed(own_folder_missing);
        return 1;
    }

    SwitchState& state = top.state;
    state = SwitchState{};
    read_version(top, HL_TEXT("current"), 0, state.current);
    read_version(top, HL_TEXT("staged"), 1, state.staged);
    read_version(top, HL_TEXT("previous"), 2, state.previous);

    const StartDecision decision = decide_start(state);
    VersionState* ran = decision.run == 1 ? &state.staged : &state.current;
    const char* ran_raw = decision.run == 1 ? top.raw[1] : top.raw[0];
    const VersionState* previous = &state.previous;
    const char* previous_raw = top.raw[2];
    // The previous file first: a stop between the two writes leaves the
    // old version current, and the staged one still staged.
    if (decision.switch_to_staged && (state.current.name[0] == 0 ||
                                      make_current(top, top.raw[0], HL_TEXT("previous"))) &&
        make_current(top, top.raw[1])) {
        previous = &state.current;
        previous_raw = top.raw[0];
    } else if (decision.switch_to_staged) {
        ran = &state.current;
        ran_raw = top.raw[0];
    }
    static const VersionState none{};
    if (decision.restore_previous) {
        make_current(top, top.raw[2]);
        ran = &state.previous;
        ran_raw = top.raw[2];
        previous = &none;
    }
    if (decision.forget_staged) {
        compose(top.path, top.folder, HL_TEXT("staged"));
        platform_remove(top.path);
    }
    if (decision.run < 0 || !ran->complete) {
        write_fixed(no_version);
        pause_if_console();
        return 1;
    }

    const text_unit* tail = find_command_tail(platform_command_line());
    uint32_t exit_code = run_version(top, *ran, tail);

    compose(top.path, top.folder, ran->name, HL_TEXT("good"));
    ran->good = platform_exists(top.path);
    if (!goes_back(*ran, *previous)) {
        run_pending_install(top);
        return exit_code;
    }
    // Marked bad before the way back is written: stopped in between, the
    // next start still never runs it.
    compose(top.path, top.folder, ran->name, HL_TEXT("bad"));
    compose(top.temporary, top.folder, ran->name, HL_TEXT("bad.new"));
    platform_replace_state(top.path, top.temporary, "", 0);
    make_current(top, previous_raw);
    char* name = top.name;
    compose(top.path, top.folder, HL_TEXT("name"));
    platform_read_state(top.path, name, state_capacity);
    // One write: the windowed switch shows each as a dialog of its own.
    char* said = top.said;
    size_t at = 0;
    const char* parts[] = {name, " ", ran_raw, " could not start; ", previous_raw,
                           " runs instead"};
    for (const char* part : parts) {
        for (; *part != 0 && *part != '\r' && *part != '\n'; ++part) {
            said[at++] = *part;
        }
    }
    said[at++] = '\n';
    platform_write(platform_stderr(), said, at);
    exit_code = run_version(top, *previous, tail);
    run_pending_install(top);
    return exit_code;
}
