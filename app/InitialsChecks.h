// The ATR of the card in the first PC/SC reader, as upper-case hex bytes each followed by a space.
#pragma once

#include <QString>

class InitialsChecks {
public:
    InitialsChecks() = delete;
    // Reads the ATR again (system scope, first reader, shared, T=0 or T=1); empty when nothing was
    // read.
    static QString calculateAtr();
    // The last ATR read.
    static QString atr();
};
