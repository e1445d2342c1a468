// The desktop program's user settings as the signing services read and write them.
#pragma once

#include <QSettings>

inline constexpr const char* desktopOrganisation = "Nexa";
inline constexpr const char* desktopApplication = "SefiraX";

inline QSettings desktopSettings() {
    return QSettings(desktopOrganisation, desktopApplication);
}
