// The virtual connection: an in-memory SQLite database whose tables are TVirtualData sources
// declared through the module "LiteModule", with its command, record set and SQL info.
#pragma once

#include <string_view>

// The compare function of the collation "BCD": texts that are decimal numbers order by value and
// before every other text, which order by bytes. Never raises (SQLite's sort cannot take an error).
int BCDCollationCompare(std::string_view text1, std::string_view text2) noexcept;
