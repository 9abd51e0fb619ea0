// Times process starts from one Windows-side parent, so that every sample
// comes from the same Wine session, the kinds in interleaved rounds.
//
// bench.exe RUNS ROUNDS NAME FOLDER EXE [NAME FOLDER EXE ...]: each kind an
// exe started in a folder. The kinds after the first, with an odd count,
// come in pairs, a floor and what is measured against it; each pair's
// ratio of medians is printed.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// The platform reports nothing for a process that has ended, so the peak is
// read while the launcher waits for an interpreter told to hold on.
SIZE_T peak_while_waiting(const std::wstring& application, std::wstring command_line,
                          const std::wstring& folder) {
    SetEnvironmentVariableW(L"HL_HOLD_MS", L"600");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    const BOOL started =
        CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr,
                       TRUE, 0, nullptr, folder.c_str(), &startup, &process);
    SetEnvironmentVariableW(L"HL_HOLD_MS", nullptr);
    if (!started) {
        return 0;
    }
    Sleep(300);
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(process.hProcess, &counters, sizeof counters);
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return counters.PeakWorkingSetSize;
}

bool start_and_wait(const std::wstring& application, std::wstring command_line,
                    const std::wstring& folder, double& milliseconds) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    LARGE_INTEGER frequency, begin, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&begin);
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr,
                        TRUE, 0, nullptr, folder.c_str(), &startup, &process)) {
        return false;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    QueryPerformanceCounter(&end);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    milliseconds = 1000.0 * static_cast<double>(end.QuadPart - begin.QuadPart) /
                          static_cast<double>(frequency.QuadPart);
    return true;
}

template <typename T>
T median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 6 || (argc - 3) % 3 != 0) {
        std::fputs("usage: bench.exe RUNS ROUNDS NAME FOLDER EXE [NAME FOLDER EXE ...]\n",
                   stderr);
        return 2;
    }
    struct Kind {
        std::wstring name;
        std::wstring folder;
        std::wstring application;
        std::wstring command_line;
    };
    std::vector<Kind> kinds;
    for (int at = 3; at + 2 < argc; at += 3) {
        kinds.push_back({argv[at], argv[at + 1], argv[at + 2],
                         L"\"" + std::wstring(argv[at + 2]) + L"\""});
    }
    const int runs = _wtoi(argv[1]);
    const int rounds = _wtoi(argv[2]);
    const size_t count = kinds.size();
    const size_t first_pair = count % 2;

    std::vector<std::vector<double>> ratios(count / 2);
    for (int run = 0; run < runs; ++run) {
        std::vector<std::vector<double>> times(count);
        for (int round = 0; round < rounds; ++round) {
            for (size_t i = 0; i < count; ++i) {
                // A different kind goes first each round, so that no kind
                // always follows the same one.
                const size_t k = (round + i) % count;
                double milliseconds;
                if (!start_and_wait(kinds[k].application, kinds[k].command_line,
                                    kinds[k].folder, milliseconds)) {
                    std::fprintf(stderr, "cannot start %ls (error %lu)\n",
                                 kinds[k].name.c_str(), GetLastError());
                    return 1;
                }
                times[k].push_back(milliseconds);
            }
        }
        std::vector<double> medians(count);
        for (size_t k = 0; k < count; ++k) {
            medians[k] = median(times[k]);
            // Wine adds a delay of about 20 ms to some process exits and not
            // to others; the tenth percentile shows the runs that had none.
            std::sort(times[k].begin(), times[k].end());
            std::printf("run %d  %-22ls median %7.3f ms  p10 %7.3f ms\n", run + 1,
                        kinds[k].name.c_str(), medians[k], times[k][times[k].size() / 10]);
        }
        for (size_t k = first_pair; k + 1 < count; k += 2) {
            ratios[k / 2].push_back(medians[k + 1] / medians[k]);
            std::printf("run %d  ratio %ls / %ls: %.3f\n", run + 1, kinds[k + 1].name.c_str(),
                        kinds[k].name.c_str(), ratios[k / 2].back());
        }
    }
    for (size_t k = first_pair; k + 1 < count; k += 2) {
        std::printf("median ratio %ls / %ls over %d runs of %d rounds: %.3f\n",
                    kinds[k + 1].name.c_str(), kinds[k].name.c_str(), runs, rounds,
                    median(ratios[k / 2]));
    }
    for (size_t k = first_pair; k < count; ++k) {
        const SIZE_T peak = peak_while_waiting(kinds[k].application, kinds[k].command_line,
                                               kinds[k].folder);
        // Only a stand-in interpreter told to hold on lets it be read.
        if (peak != 0) {
            std::printf("peak working set %-22ls %zu KiB\n", kinds[k].name.c_str(),
                        peak / 1024);
        }
    }
    return 0;
}
