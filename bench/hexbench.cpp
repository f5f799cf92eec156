// Times the Intel HEX writer on synthetic images of 1, 8 and 64 MiB spread over several regions,
// against the cross objcopy converting an ELF image that holds the same bytes at the same
// addresses, and reports the writer's peak memory.
//
// Usage: hexbench [MiB...]   (default: 1 8 64)
//
// Each size is measured in a fresh child process (this program run with --child), so that the
// peak resident size belongs to that size alone; both ways of appending are measured: copying
// the caller's bytes, and taking the caller's buffers over.

#include "hex/kvhexfile.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Region {
    uint32_t address;
    size_t size;
};

// Half, a quarter and two eighths of the image: starts that are not 64-byte aligned, and runs
// that cross 64 KiB pages.
std::vector<Region> Layout(size_t total) {
    size_t half = total / 2, quarter = total / 4, eighth = total / 8;
    return {{0x08000000, half},
            {0x10000124, quarter},
            {0x1FFF8000, eighth},
            {0x30000010, total - half - quarter - eighth}};
}

void Fill(std::vector<uint8_t>& v, uint64_t seed) {
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x >> 24);
    }
}

long MaxRssKiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs a program and waits for it; `cpu` receives its user plus system time.
int Run(const std::vector<std::string>& argv, double* cpu = nullptr) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> v;
        for (const auto& a : argv)
            v.push_back(const_cast<char*>(a.c_str()));
        v.push_back(nullptr);
        execvp(v[0], v.data());
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    if (cpu)
        *cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The measured part: build the model from the regions and write it. In "copy" mode the model
// copies each region; in "move" mode it takes the region buffers over.
int Child(const std::string& mode, size_t total, const std::string& dir) {
    std::vector<Region> layout = Layout(total);
    std::vector<std::vector<uint8_t>> data;
    for (size_t i = 0; i < layout.size(); ++i) {
        data.emplace_back(layout[i].size);
        Fill(data.back(), i + 1);
        // The same bytes for the reference tool.
        std::ofstream bin(dir + "/r" + std::to_string(i) + ".bin", std::ios::binary);
        bin.write(reinterpret_cast<const char*>(data[i].data()),
                  static_cast<std::streamsize>(data[i].size()));
        if (!bin)
            return 1;
    }
    long rssData = MaxRssKiB();

    double w0 = WallSeconds(), c0 = CpuSeconds();
    binforge::hex::KvHexFile file;
    for (size_t i = 0; i < layout.size(); ++i) {
        if (mode == "move")
            file.AppendData(layout[i].address, std::move(data[i]));
        else
            file.AppendData(layout[i].address, data[i].data(), data[i].size());
    }
    double w1 = WallSeconds();
    std::string out = dir + "/ours.hex";
    binforge::KvErr err = file.WriteToFile(std::wstring(out.begin(), out.end()));
    double w2 = WallSeconds(), c2 = CpuSeconds();
    if (!err.IsOK()) {
        std::fprintf(stderr, "write failed: %ls\n", err.m_message.c_str());
        return 1;
    }
    long rssPeak = MaxRssKiB();
    std::FILE* f = std::fopen((dir + "/result.txt").c_str(), "w");
    if (!f)
        return 1;
    std::fprintf(f, "%.6f %.6f %.6f %ld %ld\n", w1 - w0, w2 - w1, c2 - c0, rssData, rssPeak);
    std::fclose(f);
    return 0;
}

bool MakeElf(size_t total, const std::string& dir) {
    std::vector<Region> layout = Layout(total);
    std::ofstream s(dir + "/img.s");
    std::ofstream ld(dir + "/img.ld");
    ld << "SECTIONS {\n";
    for (size_t i = 0; i < layout.size(); ++i) {
        s << ".section .r" << i << ",\"a\"\n.incbin \"" << dir << "/r" << i << ".bin\"\n";
        ld << "  .r" << i << " 0x" << std::hex << layout[i].address << std::dec << " : { *(.r" << i
           << ") }\n";
    }
    ld << "}\n";
    s.close();
    ld.close();
    return Run({"arm-none-eabi-as", "-o", dir + "/img.o", dir + "/img.s"}) == 0 &&
           Run({"arm-none-eabi-ld", "-T", dir + "/img.ld", "-o", dir + "/img.elf",
                dir + "/img.o"}) == 0;
}

long FileSize(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    return f ? static_cast<long>(f.tellg()) : -1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0)
        return Child(argv[2], std::strtoull(argv[3], nullptr, 10), argv[4]);

    std::vector<size_t> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty())
        sizes = {1, 8, 64};

    char tmpl[] = "/tmp/hexbench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    std::string self(4096, '\0');
    ssize_t selfLength = readlink("/proc/self/exe", &self[0], self.size());
    self.resize(selfLength > 0 ? static_cast<size_t>(selfLength) : 0);

    std::printf("%4s %5s %8s %8s %8s %8s | %8s %8s | %6s %6s | %6s %7s  %s\n", "MiB", "mode",
                "append", "write", "wall", "cpu", "objcopy", "cpu", "wall", "cpu", "peak", "model",
                "check");
    std::printf("%4s %5s %8s %8s %8s %8s | %8s %8s | %6s %6s | %6s %7s\n", "", "", "s", "s", "s",
                "s", "wall s", "s", "ratio", "ratio", "/N", "/N");
    int failures = 0;
    for (size_t mib : sizes) {
        size_t total = mib * 1024 * 1024;
        bool haveReference = false;
        double refWall = 0, refCpu = 0;
        for (const char* mode : {"copy", "move"}) {
            if (Run({self, "--child", mode, std::to_string(total), dir}) != 0) {
                std::fprintf(stderr, "measurement of %zu MiB failed\n", mib);
                return 1;
            }
            double append = 0, write = 0, cpu = 0;
            long rssData = 0, rssPeak = 0;
            std::FILE* f = std::fopen((dir + "/result.txt").c_str(), "r");
            if (!f || std::fscanf(f, "%lf %lf %lf %ld %ld", &append, &write, &cpu, &rssData,
                                  &rssPeak) != 5) {
                std::fprintf(stderr, "no result for %zu MiB\n", mib);
                return 1;
            }
            std::fclose(f);

            if (!haveReference) {
                if (!MakeElf(total, dir)) {
                    std::fprintf(stderr, "could not build the reference ELF image\n");
                    return 1;
                }
                double w0 = WallSeconds();
                int rc =
                    Run({"arm-none-eabi-objcopy", "-O", "ihex", dir + "/img.elf", dir + "/ref.hex"},
                        &refCpu);
                refWall = WallSeconds() - w0;
                if (rc != 0) {
                    std::fprintf(stderr, "objcopy failed\n");
                    return 1;
                }
                haveReference = true;
            }
            // Both files must hold the same bytes at the same addresses.
            bool same =
                Run({"srec_cmp", dir + "/ours.hex", "-Intel", dir + "/ref.hex", "-Intel"}) == 0;
            failures += !same;

            double wall = append + write;
            double bytes = static_cast<double>(total);
            std::printf(
                "%4zu %5s %8.3f %8.3f %8.3f %8.3f | %8.3f %8.3f | %6.2f %6.2f | %6.2f %7.2f "
                " %s\n",
                mib, mode, append, write, wall, cpu, refWall, refCpu, wall / refWall, cpu / refCpu,
                rssPeak * 1024.0 / bytes, (rssPeak - rssData) * 1024.0 / bytes,
                same ? "same bytes" : "DIFFERENT");
            std::fflush(stdout);
        }
        std::printf("%4s output %ld bytes; objcopy output %ld bytes (16-byte records)\n", "",
                    FileSize(dir + "/ours.hex"), FileSize(dir + "/ref.hex"));
    }
    std::printf(
        "ratio: this writer / objcopy (wall time, and user+system CPU time).\n"
        "peak/N: peak resident size of the measuring process / image bytes, including the\n"
        "source data itself (1.0). model/N: growth of the peak over the source data / bytes.\n");
    Run({"rm", "-rf", dir});
    return failures == 0 ? 0 : 1;
}
