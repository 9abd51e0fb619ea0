// Which version a start of an updatable app runs: plain computation on the
// top folder's state, with no platform headers, so that every case is
// tested on any host. The top folder holds the exe the user starts, a
// folder for each version (its launcher, python\ and firstrun.py), and
// small state files, each one line of UTF-8:
//   "current"   the version that starts
//   "staged"    a version staged complete and verified, to start next
//   "previous"  the version to go back to
// and in each version's folder the marks "good" (its app was reached) and
// "bad" (it could not start; never switched to again).
#pragma once

#include <stddef.h>

#include "launch_plan.h"

// A version's folder name: a version as the packer allows it, and then some.
constexpr size_t version_capacity = 128;

struct VersionState {
    text_unit name[version_capacity];  // empty: none
    bool complete;                     // its launcher is there
    bool good;
    bool bad;
};

struct SwitchState {
    VersionState current;
    VersionState staged;
    VersionState previous;
};

struct StartDecision {
    // The staged version becomes current (and the current one previous)
    // before anything is started.
    bool switch_to_staged;
    // The staged file names nothing worth keeping: delete it.
    bool forget_staged;
    // The current version was marked bad (a start stopped before it went
    // back): the previous one becomes current again.
    bool restore_previous;
    // What starts: 0 current, 1 staged, 2 previous; -1 nothing can.
    int run;
};

StartDecision decide_start(const SwitchState& state);

// After the run of `ran`, which was never marked good: whether to go back
// to the previous version (marking `ran` bad) and run that one instead.
bool goes_back(const VersionState& ran, const VersionState& previous);

// A version name as read from a state file: trimmed of a line end, and
// refused (emptied) when it could name anything but a folder beside the exe.
void clean_version_name(text_unit* name);

bool same_text(const text_unit* a, const text_unit* b);
