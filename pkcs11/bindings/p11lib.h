// Lua library "p11": the PKCS#11 v2.20 vocabulary as Lua globals (constant tables CK, CKA, CKC,
// CKF, CKK, CKM, CKO, CKR, CKS, CKU and the value encoders eCK) and the userdata "CK_TEMPLATE" and
// "CK_ATTRIBUTE" through which the Lua program reads and writes a caller's template in place.
#pragma once

#include <p11-kit/pkcs11.h>
#include <lua.hpp>

extern "C" {

/* Per entry of a template: the ulValueLen the caller gave, and the length of a value the program
   could not fit in the caller's buffer (0 when none). */
typedef struct CK_TEMPLATE_BOUND {
    CK_ULONG ulCallerLen;
    CK_ULONG ulNeededLen;
} CK_TEMPLATE_BOUND;

/* A caller's template for the duration of one PKCS#11 call; it does not own the array. The
   program may change an entry's ulValueLen; the caller's own length (pBounds, from malloc) bounds
   every value read or written. */
typedef struct CK_TEMPLATE_UDATA {
    CK_ATTRIBUTE_PTR pTemplate;
    CK_ULONG ulCount;
    CK_TEMPLATE_BOUND* pBounds;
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
/* Pushes an empty template {null, 0, null}. */
CK_TEMPLATE_UDATA* new_CK_TEMPLATE(lua_State* L);
/* Pushes an attribute {null, LUA_NOREF}. */
CK_ATTRIBUTE_UDATA* new_CK_ATTRIBUTE(lua_State* L);
/* Points a template at a caller's array and keeps each entry's ulValueLen as its bound; 0 when
   there is no memory for the bounds (the template then stays empty), else 1. With (null, 0) the
   template and every attribute taken from it read nil and refuse writes from then on, so nothing
   kept by the Lua program can reach the caller's memory afterwards. */
int set_CK_TEMPLATE(CK_TEMPLATE_UDATA* templ, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
/* Ends the call of a template as set_CK_TEMPLATE(templ, null, 0) does. When the call failed,
   each entry whose value the program could not fit in the caller's buffer first gets the length
   that value needed. 1 when some value did not fit, else 0. */
int end_CK_TEMPLATE(CK_TEMPLATE_UDATA* templ, int callFailed);
}
