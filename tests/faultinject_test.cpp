// The commands that rewrite an image in place, interrupted: killed at random moments, and with
// the disk filling up part-way. The image must afterwards hold either its original bytes or the
// complete result, and a failed run must leave no temporary file.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/testutil.h"

namespace {

using testutil::TempDir;

struct InPlaceCommand {
    const char* name;
    std::vector<std::string> args; // run inside the directory holding app.elf and second.elf
};

const InPlaceCommand COMMANDS[] = {
    {"merge", {"-M", "app.elf", "second.elf"}},
    {"sign", {"-S", "app.elf"}},
};

const std::vector<std::string> INPUT_NAMES = {"app.elf", "second.elf"};

void PrepareInputs(const TempDir& dir) {
    testutil::WriteFile(dir / "app.elf",
                        testutil::ReadFile(testutil::FixtureDir() + "/sample.elf"));
    testutil::WriteFile(dir / "second.elf",
                        testutil::ReadFile(testutil::FixtureDir() + "/second.elf"));
}

// Exit status, or -1 when ended by a signal.
int Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The result of an undisturbed run, and how long it took.
struct Reference {
    std::string result;
    std::chrono::microseconds duration;
};

Reference RunUndisturbed(const InPlaceCommand& command) {
    TempDir dir;
    PrepareInputs(dir);
    const auto start = std::chrono::steady_clock::now();
    const int status = Wait(testutil::StartFwpost(command.args, dir.path()));
    const auto duration = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_EQ(status, 0);
    return {testutil::ReadFile(dir / "app.elf"), duration};
}

TEST(FaultInjection, KilledRunLeavesOriginalOrCompleteImage) {
    const std::string original = testutil::ReadFile(testutil::FixtureDir() + "/sample.elf");
    const std::string second = testutil::ReadFile(testutil::FixtureDir() + "/second.elf");
    std::mt19937 random(20261216);
    for (const InPlaceCommand& command : COMMANDS) {
        SCOPED_TRACE(command.name);
        const Reference reference = RunUndisturbed(command);
        ASSERT_NE(reference.result, original);
        // The result does not depend on the run: a second one gives the same bytes.
        ASSERT_EQ(RunUndisturbed(command).result, reference.result);

        // Moments spread over the whole run and a little beyond it.
        std::uniform_int_distribution<long> moment(0, reference.duration.count() * 5 / 4);
        int original_seen = 0, complete_seen = 0;
        for (int attempt = 0; attempt < 20; ++attempt) {
            TempDir dir;
            PrepareInputs(dir);
            const pid_t pid = testutil::StartFwpost(command.args, dir.path());
            std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
            ::kill(pid, SIGKILL);
            Wait(pid);

            const std::string after = testutil::ReadFile(dir / "app.elf");
            EXPECT_TRUE(after == original || after == reference.result)
                << "attempt " << attempt << ": app.elf is neither the original nor the result";
            original_seen += after == original;
            complete_seen += after == reference.result;
            EXPECT_EQ(testutil::ReadFile(dir / "second.elf"), second);

            // An interrupted run leaves at most its own temporary, under a unique hidden name
            // that no later run takes for its own (it might belong to a run still going); the
            // next run completes the job.
            if (after == original) {
                EXPECT_EQ(Wait(testutil::StartFwpost(command.args, dir.path())), 0)
                    << "attempt " << attempt;
                EXPECT_EQ(testutil::ReadFile(dir / "app.elf"), reference.result);
            }
            std::vector<std::string> names;
            int leftovers = 0;
            for (const std::string& name : testutil::ListDir(dir.path())) {
                if (name.rfind(".fwpost-", 0) == 0)
                    ++leftovers;
                else
                    names.push_back(name);
            }
            EXPECT_EQ(names, INPUT_NAMES) << "attempt " << attempt;
            EXPECT_LE(leftovers, 1) << "attempt " << attempt;
        }
        RecordProperty(std::string(command.name) + "_original", original_seen);
        RecordProperty(std::string(command.name) + "_complete", complete_seen);
    }
}

TEST(FaultInjection, FullDiskLeavesImageUnchanged) {
#ifdef FWPOST_ASAN_BUILD
    GTEST_SKIP() << "the write-failing library cannot be preloaded ahead of the ASan runtime";
#else
    const std::string shim = ENOSPC_SHIM;
    const std::string original = testutil::ReadFile(testutil::FixtureDir() + "/sample.elf");
    const std::string second = testutil::ReadFile(testutil::FixtureDir() + "/second.elf");
    for (const InPlaceCommand& command : COMMANDS) {
        SCOPED_TRACE(command.name);
        // An undisturbed run through the library counts the bytes the command writes.
        TempDir counting;
        PrepareInputs(counting);
        const std::string log = counting / "written.log";
        ASSERT_EQ(Wait(testutil::StartFwpost(command.args, counting.path(),
                                             {"LD_PRELOAD=" + shim, "FWPOST_WRITTEN_LOG=" + log})),
                  0);
        const unsigned long long total = std::stoull(testutil::ReadFile(log));
        ASSERT_GT(total, 0u);

        // Every limit below the total makes some write fail.
        std::vector<unsigned long long> limits;
        for (int eighth = 0; eighth < 8; ++eighth)
            limits.push_back(total * eighth / 8);
        limits.push_back(total - 1);
        for (unsigned long long limit : limits) {
            SCOPED_TRACE("limit " + std::to_string(limit) + " of " + std::to_string(total));
            TempDir dir;
            PrepareInputs(dir);
            const int status = Wait(testutil::StartFwpost(
                command.args, dir.path(),
                {"LD_PRELOAD=" + shim, "FWPOST_ENOSPC_AFTER=" + std::to_string(limit)}));
            EXPECT_EQ(status, 1);
            EXPECT_EQ(testutil::ReadFile(dir / "app.elf"), original);
            EXPECT_EQ(testutil::ReadFile(dir / "second.elf"), second);
            EXPECT_EQ(testutil::ListDir(dir.path()), INPUT_NAMES);
        }
    }
#endif
}

} // namespace
