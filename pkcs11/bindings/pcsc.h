// Lua library "pcsc": the Lua program's whole access to smart-card readers, a thin traced layer
// over the WinSCard interface of the PC/SC service (a context object "SCARDCONTEXT", a card-handle
// object "SCARDHANDLE" and a table of constants).
//
// Failures of the service reach Lua as nil and the PC/SC status code; Lua errors are raised for
// bad arguments only. With the Lua global global_lock_id set (multi-thread mode), the calls that
// wait on the card (SCardStatus's protocol query inside transmit, SCardTransmit, SCardReconnect,
// SCardDisconnect of the disconnect method, SCardBeginTransaction, SCardEndTransaction) run with
// the module's global lock released; the collector never releases it, since it runs inside any
// allocation of whichever caller holds the state.
//
// A card handle may defer its transactions (method defertransactions): begintransaction then asks
// the service for nothing until the first command sent inside the transaction, and endtransaction
// ends with the service only a transaction begun that way.
#pragma once

#include <lua.hpp>

extern "C" {

/* Registers the metatables "SCARDCONTEXT" and "SCARDHANDLE" and the library table "pcsc" with its
   function establishcontext and 20 constants; returns 1. */
int luaopen_pcsc(lua_State* L);
}
