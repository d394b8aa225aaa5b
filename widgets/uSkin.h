// Skins: "Desert" is built into each window (its own style sheet); any other skin name is a
// style sheet "Skins/<name>.qss" in the program folder.
#pragma once

#include <QString>
#include <string>

// The style sheet for skin Name: DesertSheet for "Desert" (or no name), else the file's text;
// a missing skin file gives the plain look rather than failing.
QString SkinStyleSheet(const std::string& Name, const QString& DesertSheet);
