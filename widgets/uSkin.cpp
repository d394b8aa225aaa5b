/*
 * Returns the built-in sheet for no name or "Desert", else the skin file's text, empty when it
 * cannot be opened.
 */
#include "widgets/uSkin.h"

#include <QFile>

#include "platform/uProgramFolder.h"

QString SkinStyleSheet(const std::string& Name, const QString& DesertSheet) {
    if (Name.empty() || Name == "Desert") return DesertSheet;
    QFile F(QString::fromStdString(ProgramFile("Skins/" + Name + ".qss")));
    if (!F.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(F.readAll());
}
