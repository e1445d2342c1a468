// The desktop program's user settings as the signing services read and write them.
#pragma once

#include <QSettings>

inline constexpr const char* desktopOrganisation = "Sefira";
inline constexpr const char* desktopApplication = "SefiraX";

inline QSettings desktopSettings() {
    return QSettings(desktopOrganisation, desktopApplication);
}
