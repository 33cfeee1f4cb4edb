// DBF source folders written by an independent writer (Debian's python3-dbf, run with /usr/bin/python3):
// the demo folder of scripts/dbf-demo-source.py and single dBase III tables for identification cases.
// Tests skip when python3-dbf is missing.
#pragma once

#include "fixtures/firebird/FirebirdFixture.h"

#include <string>

namespace dbfsource {

inline bool HasPythonDbf()
{
    std::string out;
    return fbtest::Run("/usr/bin/python3 -c 'import dbf'", out) == 0;
}

// Runs scripts/dbf-demo-source.py on folder with the extra arguments; raises with its output on failure.
inline void WriteDemo(const std::string& folder, const std::string& args = {})
{
    std::string out;
    const std::string cmd = "/usr/bin/python3 " +
                            fbtest::Quote(std::string(PROJECT_SOURCE_DIR) + "/scripts/dbf-demo-source.py") + " " +
                            fbtest::Quote(folder) + " " + args;
    if (fbtest::Run(cmd, out) != 0) throw std::runtime_error(out);
}

// A Python string literal of text.
inline std::string PyStr(const std::string& text)
{
    std::string s = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') s += '\\';
        s += c;
    }
    return s + "\"";
}

// A dBase III table at path: definition in python3-dbf's form ("ID N(10,0); NOME C(20)"), rows as Python tuples.
inline void WriteTable(const std::string& path, const std::string& definition, const std::string& rows)
{
    const std::string script = "import dbf\nt = dbf.Table(" + PyStr(path) + ", " + PyStr(definition) +
                               ", dbf_type='db3', codepage='cp1252')\nt.open(dbf.READ_WRITE)\nfor r in [" + rows +
                               "]:\n    t.append(r)\nt.close()\n";
    std::string out;
    if (fbtest::Run("/usr/bin/python3 -c " + fbtest::Quote(script), out) != 0) throw std::runtime_error(out);
}

} // namespace dbfsource
