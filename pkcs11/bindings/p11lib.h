// Lua library "p11": the PKCS#11 v2.20 vocabulary as Lua globals (constant tables CK, CKA, CKC,
// CKF, CKK, CKM, CKO, CKR, CKS, CKU and the value encoders eCK) and the userdata "CK_TEMPLATE" and
// "CK_ATTRIBUTE" through which the Lua program reads and writes a caller's template in place.
#pragma once

#include <p11-kit/pkcs11.h>
#include <lua.hpp>

extern "C" {

/* A caller's template for the duration of one PKCS#11 call; it does not own the array. */
typedef struct CK_TEMPLATE_UDATA {
    CK_ATTRIBUTE_PTR pTemplate;
    CK_ULONG ulCount;
} CK_TEMPLATE_UDATA;

/* One attribute of a template; ref keeps the template userdata alive (LUA_NOREF once released). */
typedef struct CK_ATTRIBUTE_UDATA {
    CK_ATTRIBUTE_PTR pAttribute;
    int ref;
} CK_ATTRIBUTE_UDATA;

/* Builds the globals eCK, CKF, CK, CKA, CKC, CKK, CKM, CKO, CKR, CKS, CKU (bin must be open),
   the two metatables and the empty library table "p11"; returns 1. */
int luaopen_p11(lua_State* L);

CK_TEMPLATE_UDATA* check_CK_TEMPLATE(lua_State* L, int index);   /* else "bad CK_TEMPLATE" */
CK_ATTRIBUTE_UDATA* check_CK_ATTRIBUTE(lua_State* L, int index); /* else "bad CK_ATTRIBUTE" */
/* Pushes an empty template {null, 0}. */
CK_TEMPLATE_UDATA* new_CK_TEMPLATE(lua_State* L);
/* Pushes an attribute {null, LUA_NOREF}. */
CK_ATTRIBUTE_UDATA* new_CK_ATTRIBUTE(lua_State* L);
/* Points a template at a caller's array. The host calls it with (null, 0) when the call ends:
   the template and every attribute taken from it then read nil and refuse writes, so nothing
   kept by the Lua program can reach the caller's memory afterwards. */
void set_CK_TEMPLATE(CK_TEMPLATE_UDATA* templ, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
}
