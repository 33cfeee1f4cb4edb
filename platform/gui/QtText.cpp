/*
 * Converts between UTF-8 std::string and QString. QStr replaces CR LF before lone CR, so each CR
 * LF yields one "\n", not two.
 */
#include "platform/gui/QtText.h"

namespace gui {

QString QStr(const std::string& text)
{
    QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    s.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return s;
}

std::string StdStr(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return std::string(utf8.constData(), static_cast<size_t>(utf8.size()));
}

} // namespace gui
