/*
 * Checks the switch's pure decisions: which version a start runs and what it does with the staged
 * one, when goes_back holds, and how a state file's text is reduced to a folder name. Each table
 * entry builds its state with the version helper and names itself in any failing expectation.
 */
#include "switch_plan.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using text = std::basic_string<text_unit>;

// state is zero-filled, and at most version_capacity - 1 units are copied, so the name stays
// terminated. By default a version is complete, neither good nor bad.
VersionState version(const text& name, bool complete = true, bool good = false,
                     bool bad = false) {
    VersionState state{};
    name.copy(state.name, version_capacity - 1);
    state.complete = complete;
    state.good = good;
    state.bad = bad;
    return state;
}

struct StartCase {
    const char* what;
    SwitchState state;
    bool switch_to_staged;
    bool forget_staged;
    int run;
    bool restore_previous = false;
};

TEST(SwitchPlan, WhatAStartRuns) {
    const VersionState none{};
    // Each state lists current, staged and previous, and run indexes the same slots, with -1 when
    // nothing can run. A staged version that is incomplete, marked bad or equal to current is
    // forgotten rather than switched to. A bad current runs previous only when one exists.
    const StartCase cases[] = {
        {"current alone", {version(HL_TEXT("1.0")), none, none}, false, false, 0},
        {"a staged version", {version(HL_TEXT("1.0")), version(HL_TEXT("1.1")), none},
         true, true, 1},
        {"staged but not all there",
         {version(HL_TEXT("1.0")), version(HL_TEXT("1.1"), false), none}, false, true, 0},
        {"staged and marked bad",
         {version(HL_TEXT("1.1")), version(HL_TEXT("1.2"), true, false, true), none},
         false, true, 0},
        {"staged is current already", {version(HL_TEXT("1.1")), version(HL_TEXT("1.1")), none},
         false, true, 0},
        {"nothing complete", {version(HL_TEXT("1.0"), false), none, none}, false, false, -1},
        {"no state at all", {none, none, none}, false, false, -1},
        {"no current, a staged one", {none, version(HL_TEXT("1.0")), none}, true, true, 1},
        {"current marked bad, a previous to go back to",
         {version(HL_TEXT("1.2"), true, false, true), none, version(HL_TEXT("1.1"))}, false,
         false, 2, true},
        {"current marked bad, nothing before it",
         {version(HL_TEXT("1.0"), true, false, true), none, none}, false, false, 0},
    };
    for (const StartCase& c : cases) {
        const StartDecision d = decide_start(c.state);
        EXPECT_EQ(d.switch_to_staged, c.switch_to_staged) << c.what;
        EXPECT_EQ(d.forget_staged, c.forget_staged) << c.what;
        EXPECT_EQ(d.run, c.run) << c.what;
        EXPECT_EQ(d.restore_previous, c.restore_previous) << c.what;
    }
}

TEST(SwitchPlan, TheWayBack) {
    const VersionState none{};
    // Only the first pair goes back: current is not marked good, and previous is complete, not
    // bad, and named differently.
    EXPECT_TRUE(goes_back(version(HL_TEXT("1.1")), version(HL_TEXT("1.0"))));
    EXPECT_FALSE(goes_back(version(HL_TEXT("1.1"), true, true), version(HL_TEXT("1.0"))));
    EXPECT_FALSE(goes_back(version(HL_TEXT("1.0")), none));
    EXPECT_FALSE(goes_back(version(HL_TEXT("1.1")), version(HL_TEXT("1.0"), false)));
    EXPECT_FALSE(goes_back(version(HL_TEXT("1.1")), version(HL_TEXT("1.0"), true, true, true)));
    EXPECT_FALSE(goes_back(version(HL_TEXT("1.1")), version(HL_TEXT("1.1"))));
}

TEST(SwitchPlan, StateFilesNameAFolderBesideTheExeOrNothing) {
    const struct {
        text read;
        text kept;
    } cases[] = {
        {HL_TEXT("1.1\r\n"), HL_TEXT("1.1")},
        {HL_TEXT("2.0 beta"), HL_TEXT("2.0 beta")},
        {HL_TEXT("..\\..\\Windows"), HL_TEXT("")},
        {HL_TEXT(".."), HL_TEXT("")},
        {HL_TEXT("C:x"), HL_TEXT("")},
        {HL_TEXT("a/b"), HL_TEXT("")},
        {HL_TEXT("1.1."), HL_TEXT("")},
        {HL_TEXT("1.1 "), HL_TEXT("")},
        {HL_TEXT(""), HL_TEXT("")},
    };
    for (const auto& c : cases) {
        text_unit name[version_capacity] = {};
        c.read.copy(name, version_capacity - 1);
        clean_version_name(name);
        EXPECT_EQ(text(name), c.kept);
    }
}

}  // namespace
