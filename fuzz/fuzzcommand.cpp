#include "fuzzcommand.h"

#include <cstdio>

#include "support/kverr.h"

namespace fuzzutil {

namespace {
struct CommandExit {
    int code;
};

[[noreturn]] void ThrowExit(int code) {
    throw CommandExit{code};
}
} // namespace

int RunCommand(const std::function<void()>& command) {
    binforge::SetExitHandler(ThrowExit);
    int status = 0;
    try {
        command();
    } catch (const CommandExit& e) {
        status = e.code;
    }
    binforge::SetExitHandler(nullptr);
    std::fflush(stdout);
    return status;
}

} // namespace fuzzutil
