// The panels that check, change and unblock the token's secrets: each loads the module for one
// operation and unloads it before it closes.
#pragma once

#include "TokenPanel.h"

// Checks the PIN; with a parent window a success closes silently.
class PINPanel : public TokenPanel {
public:
    explicit PINPanel(QWidget* parentWindow = nullptr);
    void ok() override;
    static QString deviceName() { return QStringLiteral("DrovanexTok"); }
};

// Changes the PIN: the new one twice, at least 8 characters.
class ChangePIN : public TokenPanel {
public:
    explicit ChangePIN(QWidget* parentWindow = nullptr);
    void ok() override;
    bool pinCoerenti() const;
    long rc = 0;
};

// Changes the PUK on the security officer's session.
class ChangePUK : public TokenPanel {
public:
    explicit ChangePUK(QWidget* parentWindow = nullptr);
    void ok() override;
    bool pukCoerenti() const;
    long rc = 0;
};

// Sets a new PIN with the PUK.
class UnlockPIN : public TokenPanel {
public:
    explicit UnlockPIN(QWidget* parentWindow = nullptr);
    void ok() override;
};

// The first activation of a new token: the PIN it came with (equal to its PUK) replaced.
class PrimaAttivazione : public TokenPanel {
public:
    explicit PrimaAttivazione(QWidget* parentWindow = nullptr);
    void ok() override;
    QString deviceName = QStringLiteral("Drovanex");
};
