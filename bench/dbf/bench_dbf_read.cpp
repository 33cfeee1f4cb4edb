// Records per second decoding every field of a 1,000,000-row table shaped like the source formula table
// (nine character fields and a date, code page 850), next to python3-dbfread on the same file and next to
// reading the file's bytes (the floor); and what the range locks of the shared mode (a shared lock per
// 64 KiB block read) cost next to the exclusive mode, which takes none. Usage: bench_dbf_read [rows] [folder]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/LatexTable.h"
#include "dbf/DBFDBase.h"
#include "platform/rtl/CodePages.h"

namespace {

using Clock = std::chrono::steady_clock;

void WriteTable(const std::filesystem::path& path, long rows)
{
    auto cp850 = rtl::TEncoding::ForCodePage(850);
    std::vector<std::string> encoded;
    for (const char* n : bench::LatexNames) encoded.push_back(cp850->Encode(n));
    std::ofstream out(path, std::ios::binary);
    const int recordLength = bench::WriteLatexHeader(out, rows);
    std::string record(std::size_t(recordLength), ' ');
    for (long r = 0; r < rows; ++r) {
        std::fill(record.begin(), record.end(), ' ');
        auto put = [&](int offset, const std::string& s) {
            std::memcpy(&record[std::size_t(offset)], s.data(), s.size());
        };
        put(1, fmt::format("{:010d}", r + 1));
        put(11, r % 10 == 0 ? "999" : "008");
        put(14, r % 10 == 0 ? "999" : fmt::format("{:03d}", r % 40));
        put(17, "PROFIS");
        put(23, fmt::format("LX{:08d}", r + 1));
        put(35, encoded[std::size_t(r % 4)]);
        put(75, "BASE A");
        put(85, cp850->Encode("BÁSICA A"));
        put(95, "3.6L");
        put(99, fmt::format("{:04d}{:02d}{:02d}", 1990 + r % 35, 1 + r % 12, 1 + r % 28));
        out.write(record.data(), std::streamsize(record.size()));
    }
    out.put('\x1A');
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Seconds to read every record of the table in the connect mode, texts into a reused buffer.
double ReadTexts(const std::filesystem::path& path, TDBFConnectMode mode, long& checksum)
{
    const auto start = Clock::now();
    TDBFDBase table(path.parent_path(), path.filename().string(), dfdBaseIII);
    dbf::TDBFOptions options;
    options.ConnectMode = mode;
    table.SetOptions(options);
    table.Open();
    table.OpenFile(true, false);
    std::string text;
    rtl::Variant value;
    for (table.First(); !table.Eof(); table.Next()) {
        table.ReadRecord();
        for (int i = 0; i < 9; ++i) {
            table.GetFieldTextTo(i, text);
            checksum += long(text.size());
        }
        table.GetFieldValue(9, value);
    }
    return Seconds(start);
}

} // namespace

int main(int argc, char** argv)
{
    const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
    const std::filesystem::path folder = argc > 2 ? argv[2] : std::filesystem::temp_directory_path();
    const auto path = folder / "latex_bench.dbf";
    WriteTable(path, rows);
    const double bytes = double(std::filesystem::file_size(path));
    fmt::print("table: {} rows, {:.1f} MB ({})\n", rows, bytes / 1e6, path.string());

    // Floor: the file's bytes, read in 1 MiB blocks.
    auto start = Clock::now();
    {
        std::vector<char> buffer(1 << 20);
        std::FILE* f = std::fopen(path.c_str(), "rb");
        std::size_t total = 0, n;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) total += n;
        std::fclose(f);
        if (total != std::size_t(bytes)) return 1;
    }
    const double floorTime = Seconds(start);

    // Ours, the engine's road: every field as a variant.
    start = Clock::now();
    long checksum = 0;
    {
        TDBFDBase table(folder, path.filename().string(), dfdBaseIII);
        table.Open();
        table.OpenFile(true, false);
        rtl::Variant value;
        for (table.First(); !table.Eof(); table.Next()) {
            table.ReadRecord();
            for (int i = 0; i < table.GetFieldCount(); ++i) {
                table.GetFieldValue(i, value);
                checksum += long(value.VarType());
            }
        }
    }
    const double variantTime = Seconds(start);

    // Ours without variants: texts into a reused buffer, dates as values (the default, shared, mode).
    const double bufferTime = ReadTexts(path, dbf::TDBFOptions().ConnectMode, checksum);

    // Range locks: the shared mode against the exclusive one, best of five rounds each, taking turns.
    double locked = 1e9, unlocked = 1e9;
    for (int round = 0; round < 5; ++round) {
        const bool lockedFirst = round % 2 == 0;
        const double first = ReadTexts(path, lockedFirst ? cmShared : cmExclusive, checksum);
        const double second = ReadTexts(path, lockedFirst ? cmExclusive : cmShared, checksum);
        locked = std::min(locked, lockedFirst ? first : second);
        unlocked = std::min(unlocked, lockedFirst ? second : first);
    }

    // python3-dbfread, timed inside Python (start-up excluded).
    std::string command = fmt::format(
        "/usr/bin/python3 -c \"import time; from dbfread import DBF; t=time.perf_counter(); "
        "n=sum(1 for r in DBF('{}', encoding='cp850')); print(n, time.perf_counter()-t)\" 2>/dev/null",
        path.string());
    double pythonTime = 0;
    long pythonRows = 0;
    if (std::FILE* p = popen(command.c_str(), "r")) {
        if (std::fscanf(p, "%ld %lf", &pythonRows, &pythonTime) != 2) pythonTime = 0;
        pclose(p);
    }

    auto rate = [&](double t) { return t > 0 ? double(rows) / t : 0.0; };
    fmt::print("read the bytes (floor):      {:8.3f} s  {:12.0f} records/s\n", floorTime, rate(floorTime));
    fmt::print("ours, values as variants:    {:8.3f} s  {:12.0f} records/s  ({:.1f}x the floor)\n", variantTime,
               rate(variantTime), variantTime / floorTime);
    fmt::print("ours, texts into a buffer:   {:8.3f} s  {:12.0f} records/s  ({:.1f}x the floor)\n", bufferTime,
               rate(bufferTime), bufferTime / floorTime);
    fmt::print("texts, exclusive (no locks): {:8.3f} s  {:12.0f} records/s\n", unlocked, rate(unlocked));
    fmt::print("texts, shared (range locks): {:8.3f} s  {:12.0f} records/s  ({:+.1f}% against no locks)\n", locked,
               rate(locked), (locked / unlocked - 1) * 100);
    if (pythonTime > 0)
        fmt::print("python3-dbfread:             {:8.3f} s  {:12.0f} records/s  (ours is {:.1f}x faster)\n", pythonTime,
                   rate(pythonTime), pythonTime / variantTime);
    else
        fmt::print("python3-dbfread:             not available\n");
    fmt::print("(checksum {})\n", checksum);
    std::filesystem::remove(path);
    return 0;
}
