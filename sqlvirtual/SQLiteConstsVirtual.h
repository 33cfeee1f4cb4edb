// Fixed messages of the SQLite road.
#pragma once

namespace sqlvirtual {

inline constexpr const char* sstoredprocnotsupported = "SQLite does not support stored procedures";
inline constexpr const char* sincorrectparameter = "Incorrect parameter.";
inline constexpr const char* sfunctionnotlinked = "SQLite function is not linked";
inline constexpr const char* sdirectisdisabled = "Direct Mode is disabled";

} // namespace sqlvirtual
