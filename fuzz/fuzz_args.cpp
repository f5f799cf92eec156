// The whole argument parser: the input is split at zero bytes into the words after the
// program name. Only parsing runs (it reads the key and IV files the words name, never writes);
// a refusal through errx ends only the run.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/commandline.h"
#include "fuzzcommand.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words{"fwpost"};
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (!word.empty())
        words.push_back(word);
    std::vector<const char*> argv;
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    fwpost::CommandLine cl;
    fuzzutil::RunCommand(
        [&cl, &argv] { (void)cl.ReadArguments(static_cast<int>(argv.size()), argv.data()); });
    return 0;
}
