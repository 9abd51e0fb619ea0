/*
 * Decides which version of an updatable app a start runs, from the state files the switch has
 * read. Names are cleaned before they are compared, so that only a plain folder name is ever used.
 * decide_start prefers a complete, unbad staged version that is not already current, then the
 * previous version when the current one is bad, then the current one; goes_back applies the
 * previous version's test after a run.
 */
#include "switch_plan.h"

// Equal only when both end together: "1.2" against "1.20" stops at the NUL facing '0' and gives
// false.
bool same_text(const text_unit* a, const text_unit* b) {
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

void clean_version_name(text_unit* name) {
    size_t length = 0;
    while (name[length] != 0 && name[length] != '\r' && name[length] != '\n') {
        ++length;
    }
    name[length] = 0;
    // A state file is data: never a path out of the top folder, a device,
    // or the name of a stream.
    bool dots_only = true;
    for (size_t i = 0; i < length; ++i) {
        const text_unit c = name[i];
        if (c < 32 || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' ||
            c == '"' || c == '<' || c == '>' || c == '|') {
            name[0] = 0;
            return;
        }
        dots_only = dots_only && c == '.';
    }
    // An empty name counts as dots only, so its last character is never read; "..", "1.2." and
    // "1.2 " are all refused.
    if (dots_only || name[length - 1] == ' ' || name[length - 1] == '.') {
        name[0] = 0;
    }
}

StartDecision decide_start(const SwitchState& state) {
    StartDecision decision{false, false, false, -1};
    const VersionState& staged = state.staged;
    if (staged.name[0] != 0) {
        const bool is_current = same_text(staged.name, state.current.name);
        if (!is_current && staged.complete && !staged.bad) {
            decision.switch_to_staged = true;
            decision.forget_staged = true;
            decision.run = 1;
            return decision;
        }
        // Already current, marked bad, or not all there: never switched to.
        decision.forget_staged = true;
    }
    const VersionState& previous = state.previous;
    // A bad current version with no usable previous one falls through and still runs when
    // complete.
    if (state.current.bad && previous.name[0] != 0 && previous.complete && !previous.bad &&
        !same_text(previous.name, state.current.name)) {
        decision.restore_previous = true;
        decision.run = 2;
    } else if (state.current.name[0] != 0 && state.current.complete) {
        decision.run = 0;
    }
    return decision;
}

bool goes_back(const VersionState& ran, const VersionState& previous) {
    return !ran.good && previous.name[0] != 0 && previous.complete && !previous.bad &&
           !same_text(ran.name, previous.name);
}
