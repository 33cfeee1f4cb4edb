// Text at the boundary between the product (UTF-8 std::string, line breaks as CR LF) and Qt (QString, "\n").
#pragma once

#include <QString>
#include <string>

namespace gui {

// UTF-8 text as Qt shows it: every CR LF (and a lone CR) becomes "\n".
QString QStr(const std::string& text);

// Qt text back as UTF-8, unchanged ("\n" stays "\n").
std::string StdStr(const QString& text);

} // namespace gui
