// Small functions over the PC/SC service that share one context handle and a last-error value
// (0: no error): the reader names, a card's arrival in a reader, its ATR, and the disconnection.
#pragma once

#include <PCSC/winscard.h>

#include <string>
#include <vector>

namespace pcsc {

// The last PC/SC failure's code; 0 when none.
LONG lastError();
// Appends the reader names, separated by "|", to the text: 0 with the text's length, -1 when the
// text stays empty, 1 on a PC/SC failure (its code kept as the last error).
int mszReaders(std::string* text, size_t* length);
// Every reader name; with onlyWithCard, only those whose card answers a connection.
std::vector<std::string> readerList(bool onlyWithCard);
// Waits up to 1000 ms for the reader's state to change from empty: 0 when a card is there, -1
// when the wait fails or the reader stays empty, or without a context.
int connectCard(const std::string& reader);
// After connectCard: the ATR of the reader's state as lower-case hex; empty without one.
std::string atr();
// Connects to the reader's card (shared); 0 or -1.
int connect(const std::string& reader);
// Disconnects the connected card with a reset: 0, or -1 without a handle.
int disconnect();
SCARDHANDLE handle();
// Releases the shared context.
void release();

}  // namespace pcsc
