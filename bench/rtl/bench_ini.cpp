// Time to read a configuration file by its number of keys: one section of N distinct keys (and one duplicate
// of each tenth key, which must keep its first value), N doubling from 10,000 to 80,000 (the file of the
// report that once took 48 s) and then the largest file the reader takes (4 MiB). A linear read takes about twice as
// long for twice the keys; the ratio column says how close each doubling comes to 2. Each size: the median of 5 reads.
// Usage: bench_ini [folder]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "platform/rtl/IniFiles.h"

namespace {

using Clock = std::chrono::steady_clock;

// One section of `keys` keys of about 20 bytes a line, as many lines as fit when keys is 0 (the largest file
// the reader takes).
std::string MakeText(long keys)
{
    std::string text = "[FDB]\n";
    for (long i = 0; keys == 0 || i < keys; ++i) {
        std::string line = fmt::format("Chave{:07}=valor {}\n", i, i);
        if (i % 10 == 0) line += fmt::format("CHAVE{:07}=duplicada\n", i);
        if (keys == 0 && text.size() + line.size() > TIniFile::MaxFileSize) break;
        text += line;
    }
    return text;
}

double MedianSeconds(const std::string& file, int rounds)
{
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        TIniFile ini(file);
        if (ini.ReadString("fdb", "chave0000000", "") != "valor 0")
            throw std::runtime_error("the first value of a duplicated key was not kept");
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const std::filesystem::path folder = argc > 1 ? std::filesystem::path(argv[1])
                                                  : std::filesystem::temp_directory_path();
    const std::filesystem::path file = folder / fmt::format("bench_ini_{}.ini", ::getpid());
    double previous = 0;
    std::printf("%10s %10s %12s %10s %12s\n", "key lines", "bytes", "median ms", "ns/key", "x previous");
    for (long keys : {10000L, 20000L, 40000L, 80000L, 0L}) {
        const std::string text = MakeText(keys);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        const long lines = long(std::count(text.begin(), text.end(), '\n')) - 1;
        const double seconds = MedianSeconds(file, 5);
        std::printf("%10ld %10zu %12.2f %10.0f %12s\n", lines, text.size(), seconds * 1e3,
                    seconds * 1e9 / double(lines),
                    previous > 0 && keys ? fmt::format("{:.2f}", seconds / previous).c_str() : "");
        previous = seconds;
    }
    std::filesystem::remove(file);
    return 0;
}
