// Runs python3-dbfread (dbfread_oracle.py beside this file), the independent reader the oracle tests compare
// the engine with. A missing or failing reader fails the calling test.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace readeroracle {

// Lines the command prints; the test fails when it does not end successfully.
inline std::vector<std::string> RunCommand(const std::string& command)
{
    std::vector<std::string> lines;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return lines;
    }
    std::string line;
    for (int c; (c = fgetc(pipe)) != EOF;) {
        if (c != '\n') {
            line += char(c);
            continue;
        }
        lines.push_back(line);
        line.clear();
    }
    if (!line.empty()) lines.push_back(line);
    const int status = pclose(pipe);
    if (status != 0) {
        std::string output;
        for (const auto& l : lines) output += l + "\n";
        ADD_FAILURE() << command << " failed (python3-dbfread and python3-dbf are needed):\n" << output;
        lines.clear();
    }
    return lines;
}

// What the reader prints for its arguments (see dbfread_oracle.py).
inline std::vector<std::string> Reader(const std::string& args)
{
    return RunCommand("/usr/bin/python3 " + std::string(PROJECT_SOURCE_DIR) +
                      "/tests/dbfprovider/oracle/dbfread_oracle.py " + args);
}

// The values of a reader line (a "|" inside a value is written \p); the first is the deletion flag.
inline std::vector<std::string> Split(const std::string& line)
{
    std::vector<std::string> parts(1);
    for (char c : line) {
        if (c == '|')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

} // namespace readeroracle
