// PDF values as reference-counted objects; containers hold one reference on each item.
#include "primt_object.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Implements PDF values as one reference-counted struct whose kind selects the union member in
// use. A new object starts with one reference owned by the caller; containers take their own and
// release it when an item is replaced or deleted or the container dies. Value and container
// accessors first go through rvpdf_resolve_hook, so a reference behaves like its target, and a
// wrong kind reads as 0, null or an empty string. Getters return borrowed pointers: keep an item
// to use it beyond its container. Dictionaries append new keys and track whether they are still
// sorted, which decides how find_key searches.
static rvpdf_obj* identity(rvpdf_obj* obj) {
    return obj;
}

rvpdf_resolve_fn rvpdf_resolve_hook = identity;

// Callers must test the result, not the argument: the hook may return another object or null.
static rvpdf_obj* resolve(rvpdf_obj* obj) {
    return rvpdf_resolve_hook(obj);
}

// Narrows differences computed in 64 bits: INT_MIN minus 1 gives INT_MIN here instead of wrapping
// to a positive number.
static int clamp_int(long long v) {
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int(v);
}

// Capacity after growth by one half, never below what is needed to make progress.
static int grown_capacity(int cap) {
    // Capacity 6 becomes 9, then 13. A capacity of 1 would stay at 1 * 3 / 2 = 1, so it is raised
    // to 2.
    long long next = (long long)cap * 3 / 2;
    if (next <= cap)
        next = cap + 1;
    return clamp_int(next);
}

const char* rvpdf_objkindstr(rvpdf_obj* obj) {
    if (!obj)
        return "<NULL>";
    switch (obj->kind) {
    case RVPDF_NULL:
        return "null";
    case RVPDF_BOOL:
        return "boolean";
    case RVPDF_INT:
        return "integer";
    case RVPDF_REAL:
        return "real";
    case RVPDF_STRING:
        return "string";
    case RVPDF_NAME:
        return "name";
    case RVPDF_ARRAY:
        return "array";
    case RVPDF_DICT:
        return "dictionary";
    case RVPDF_INDIRECT:
        return "reference";
    }
    return "<unknown>";
}

// extra is room directly behind the struct for the text of strings and names, which therefore
// share one allocation with the object and are freed with it. Only the struct is zeroed.
static rvpdf_obj* new_obj(int kind, size_t extra = 0) {
    // rvpdf_malloc takes an int, so the sum must fit one; subtracting on the right keeps the test
    // from overflowing.
    if (extra > size_t(INT_MAX) - sizeof(rvpdf_obj))
        abort();
    rvpdf_obj* obj = static_cast<rvpdf_obj*>(rvpdf_malloc(int(sizeof(rvpdf_obj) + extra)));
    memset(obj, 0, sizeof *obj);
    obj->refs = 1;
    obj->kind = kind;
    return obj;
}

rvpdf_obj* rvpdf_new_null() {
    return new_obj(RVPDF_NULL);
}

rvpdf_obj* rvpdf_new_bool(int b) {
    rvpdf_obj* obj = new_obj(RVPDF_BOOL);
    obj->u.b = b;
    return obj;
}

rvpdf_obj* rvpdf_new_int(int i) {
    rvpdf_obj* obj = new_obj(RVPDF_INT);
    obj->u.i = i;
    return obj;
}

rvpdf_obj* rvpdf_new_real(double f) {
    rvpdf_obj* obj = new_obj(RVPDF_REAL);
    obj->u.f = f;
    return obj;
}

// Copies len bytes, which may include zeros, and adds a terminator not counted in the length. A
// negative len is treated as 0, and str is not read then.
rvpdf_obj* rvpdf_new_string(const char* str, int len) {
    if (len < 0)
        len = 0;
    rvpdf_obj* obj = new_obj(RVPDF_STRING, size_t(len) + 1);
    obj->u.s.len = len;
    obj->u.s.buf = reinterpret_cast<char*>(obj + 1);
    if (len)
        memcpy(obj->u.s.buf, str, size_t(len));
    obj->u.s.buf[len] = 0;
    return obj;
}

rvpdf_obj* rvpdf_new_name(const char* str) {
    // The length comes from the terminator, so a name cannot contain a zero byte.
    size_t len = strlen(str);
    rvpdf_obj* obj = new_obj(RVPDF_NAME, len + 1);
    obj->u.name.n = reinterpret_cast<char*>(obj + 1);
    memcpy(obj->u.name.n, str, len + 1);
    return obj;
}

// The xref pointer is borrowed: dropping the object leaves it untouched.
rvpdf_obj* rvpdf_new_indirect(int num, int gen, rvpdfs_xref* xref) {
    rvpdf_obj* obj = new_obj(RVPDF_INDIRECT);
    obj->u.r.num = num;
    obj->u.r.gen = gen;
    obj->u.r.xref = xref;
    return obj;
}

rvpdf_obj* rvpdf_new_array(int initialcap) {
    rvpdf_obj* obj = new_obj(RVPDF_ARRAY);
    // A hint of 1 or less gives the default capacity of 6.
    obj->u.a.cap = initialcap > 1 ? initialcap : 6;
    obj->u.a.items = static_cast<rvpdf_obj**>(rvpdf_malloc_array(obj->u.a.cap, sizeof(rvpdf_obj*)));
    memset(obj->u.a.items, 0, sizeof(rvpdf_obj*) * size_t(obj->u.a.cap));
    return obj;
}

rvpdf_obj* rvpdf_new_dict(int initialcap) {
    rvpdf_obj* obj = new_obj(RVPDF_DICT);
    // An empty dictionary counts as sorted; rvpdf_dict_put clears the flag at the first key that
    // arrives out of order.
    obj->u.d.sorted = 1;
    obj->u.d.cap = initialcap > 1 ? initialcap : 10;
    obj->u.d.items =
        static_cast<rvpdf_keyval*>(rvpdf_malloc_array(obj->u.d.cap, sizeof(rvpdf_keyval)));
    memset(obj->u.d.items, 0, sizeof(rvpdf_keyval) * size_t(obj->u.d.cap));
    return obj;
}

// A shallow copy: the new array takes further references on the same items, so a change inside an
// item shows in both. Anything that does not resolve to an array has length 0 and gives an empty
// one.
rvpdf_obj* rvpdf_copy_array(rvpdf_obj* array) {
    if (!array || array->kind != RVPDF_ARRAY)
        rvpdf_warn("assert: not an array (%s)", rvpdf_objkindstr(array));
    array = resolve(array);
    int n = rvpdf_array_len(array);
    rvpdf_obj* copy = rvpdf_new_array(n);
    for (int i = 0; i < n; i++)
        rvpdf_array_push(copy, rvpdf_array_get(array, i));
    return copy;
}

rvpdf_obj* rvpdf_copy_dict(rvpdf_obj* dict) {
    // rvpdf_throw only reports and returns a code, so execution continues here; a non-dictionary
    // then yields an empty copy.
    if (!dict || dict->kind != RVPDF_DICT)
        rvpdf_throw(RVPDF_HERE, "assert: not a dict (%s)", rvpdf_objkindstr(dict));
    dict = resolve(dict);
    int n = rvpdf_dict_len(dict);
    rvpdf_obj* copy = rvpdf_new_dict(n);
    for (int i = 0; i < n; i++)
        rvpdf_dict_put(copy, rvpdf_dict_get_key(dict, i), rvpdf_dict_get_val(dict, i));
    return copy;
}

// Returns its argument so that taking a reference can be part of an assignment.
rvpdf_obj* rvpdf_keep_obj(rvpdf_obj* obj) {
    RVPDF_ASSERT(obj != NULL);
    obj->refs++;
    return obj;
}

// When the last reference goes, a container first drops its items, which may recurse through
// nested containers. The text of strings and names needs no step of its own, as it lies in the
// same block.
void rvpdf_drop_obj(rvpdf_obj* obj) {
    RVPDF_ASSERT(obj != NULL);
    if (--obj->refs > 0)
        return;
    if (obj->kind == RVPDF_ARRAY) {
        for (int i = 0; i < obj->u.a.len; i++)
            rvpdf_drop_obj(obj->u.a.items[i]);
        rvpdf_free(obj->u.a.items);
    } else if (obj->kind == RVPDF_DICT) {
        for (int i = 0; i < obj->u.d.len; i++) {
            rvpdf_drop_obj(obj->u.d.items[i].k);
            rvpdf_drop_obj(obj->u.d.items[i].v);
        }
        rvpdf_free(obj->u.d.items);
    }
    rvpdf_free(obj);
}

// Resolving first makes a reference to a dictionary count as a dictionary; null is of no kind.
static int has_kind(rvpdf_obj* obj, int kind) {
    obj = resolve(obj);
    return obj && obj->kind == kind;
}

int rvpdf_is_null(rvpdf_obj* obj) {
    return has_kind(obj, RVPDF_NULL);
}
int rvpdf_is_bool(rvpdf_obj* obj) {
    return has_kind(obj, RVPDF_BOOL);
}
int rvpdf_is_int(rvpdf_obj* obj) {
    return has_kind(obj, RVPDF_INT);
}
int rvpdf_is_real(rvpdf_obj* obj) {
    return has_kind(obj, RVPDF_REAL);
}
int rvpdf_is_string(rvpdf_obj* obj) {
    return has_kind(obj, RVPDF_STRING);
}
int rvpdf_is_name(rvpdf_obj* obj) {
    return has_kind(obj, RVPDF_NAME);
}
int rvpdf_is_array(rvpdf_obj* obj) {
    return has_kind(obj, RVPDF_ARRAY);
}
int rvpdf_is_dict(rvpdf_obj* obj) {
    return has_kind(obj, RVPDF_DICT);
}

// Looks at the object itself, since resolving would replace the very reference being asked about.
int rvpdf_is_indirect(rvpdf_obj* obj) {
    return obj && obj->kind == RVPDF_INDIRECT;
}

int rvpdf_to_bool(rvpdf_obj* obj) {
    obj = resolve(obj);
    return obj && obj->kind == RVPDF_BOOL ? obj->u.b : 0;
}

int rvpdf_to_int(rvpdf_obj* obj) {
    obj = resolve(obj);
    if (!obj)
        return 0;
    if (obj->kind == RVPDF_INT)
        return obj->u.i;
    if (obj->kind == RVPDF_REAL) {
        double f = obj->u.f;
        // The range is tested before the cast because converting an out-of-range double to int is
        // undefined. The bound lies one below INT_MIN, so -2147483648.5 still passes and truncates
        // to INT_MIN. NaN fails the comparison and gives 0.
        if (!(f > INT_MIN - 1.0))  // also NaN
            return f != f ? 0 : INT_MIN;
        if (f >= INT_MAX + 1.0)
            return INT_MAX;
        return int(f);
    }
    return 0;
}

// A float carries 24 significant bits, so the integer 16777217 comes back as 16777216.
float rvpdf_to_real(rvpdf_obj* obj) {
    obj = resolve(obj);
    if (!obj)
        return 0;
    if (obj->kind == RVPDF_REAL)
        return float(obj->u.f);
    if (obj->kind == RVPDF_INT)
        return float(obj->u.i);
    return 0;
}

char* rvpdf_to_name(rvpdf_obj* obj) {
    // The shared fallback keeps the result non-null, so find_key can hand it straight to strcmp.
    static char empty[] = "";
    obj = resolve(obj);
    return obj && obj->kind == RVPDF_NAME ? obj->u.name.n : empty;
}

char* rvpdf_to_str_buf(rvpdf_obj* obj) {
    static char empty[] = "";
    obj = resolve(obj);
    return obj && obj->kind == RVPDF_STRING ? obj->u.s.buf : empty;
}

int rvpdf_to_str_len(rvpdf_obj* obj) {
    obj = resolve(obj);
    return obj && obj->kind == RVPDF_STRING ? obj->u.s.len : 0;
}

// Can only shorten, as the buffer is never reallocated. The terminator is not moved, so readers
// must go by the length.
void rvpdf_set_str_len(rvpdf_obj* obj, int newlen) {
    obj = resolve(obj);
    if (obj && obj->kind == RVPDF_STRING && newlen >= 0 && newlen < obj->u.s.len)
        obj->u.s.len = newlen;
}

// Not resolved, because the number belongs to the reference and not to its target; other kinds
// give 0.
int rvpdf_to_num(rvpdf_obj* obj) {
    return obj && obj->kind == RVPDF_INDIRECT ? obj->u.r.num : 0;
}

int rvpdf_to_gen(rvpdf_obj* obj) {
    return obj && obj->kind == RVPDF_INDIRECT ? obj->u.r.gen : 0;
}

rvpdfs_xref* rvpdf_get_xref(rvpdf_obj* obj) {
    return obj && obj->kind == RVPDF_INDIRECT ? obj->u.r.xref : nullptr;
}

// Zero means equal. References are compared by number and generation without being followed, so a
// reference differs from its own target. Different kinds give 1 in either order, so the sign is no
// ordering across kinds.
int rvpdf_objcmp(rvpdf_obj* a, rvpdf_obj* b) {
    if (a == b)
        return 0;
    if (!a || !b || a->kind != b->kind)
        return 1;
    switch (a->kind) {
    case RVPDF_NULL:
        return 0;
    case RVPDF_BOOL:
        return clamp_int((long long)a->u.b - b->u.b);
    case RVPDF_INT:
        return clamp_int((long long)a->u.i - b->u.i);
    case RVPDF_REAL:
        return a->u.f < b->u.f ? -1 : a->u.f > b->u.f ? 1 : 0;
    case RVPDF_STRING:
        // A string that is a prefix of the other sorts first: "ab" and "abc" agree over 2 bytes,
        // and the <= turns that into -1. The mirrored case below uses < so that it gives 1.
        if (a->u.s.len < b->u.s.len)
            return memcmp(a->u.s.buf, b->u.s.buf, size_t(a->u.s.len)) <= 0 ? -1 : 1;
        if (a->u.s.len > b->u.s.len)
            return memcmp(a->u.s.buf, b->u.s.buf, size_t(b->u.s.len)) < 0 ? -1 : 1;
        return memcmp(a->u.s.buf, b->u.s.buf, size_t(a->u.s.len));
    case RVPDF_NAME:
        return strcmp(a->u.name.n, b->u.name.n);
    case RVPDF_ARRAY:
        if (a->u.a.len != b->u.a.len)
            return a->u.a.len - b->u.a.len;
        // With equal lengths a differing item gives 1, which says unequal but not which array is
        // greater.
        for (int i = 0; i < a->u.a.len; i++)
            if (rvpdf_objcmp(a->u.a.items[i], b->u.a.items[i]))
                return 1;
        return 0;
    case RVPDF_DICT:
        if (a->u.d.len != b->u.d.len)
            return a->u.d.len - b->u.d.len;
        // Entries are compared by position, so equal entries stored in a different order count as
        // different unless both dictionaries were sorted first.
        for (int i = 0; i < a->u.d.len; i++) {
            if (rvpdf_objcmp(a->u.d.items[i].k, b->u.d.items[i].k))
                return 1;
            if (rvpdf_objcmp(a->u.d.items[i].v, b->u.d.items[i].v))
                return 1;
        }
        return 0;
    case RVPDF_INDIRECT:
        if (a->u.r.num != b->u.r.num)
            return clamp_int((long long)a->u.r.num - b->u.r.num);
        return clamp_int((long long)a->u.r.gen - b->u.r.gen);
    }
    return 1;
}

int rvpdf_array_len(rvpdf_obj* array) {
    array = resolve(array);
    return array && array->kind == RVPDF_ARRAY ? array->u.a.len : 0;
}

// The item is returned as stored: borrowed, and possibly still a reference. An index out of range
// gives null without a warning.
rvpdf_obj* rvpdf_array_get(rvpdf_obj* array, int i) {
    array = resolve(array);
    if (!array || array->kind != RVPDF_ARRAY || i < 0 || i >= array->u.a.len)
        return nullptr;
    return array->u.a.items[i];
}

// Used by the functions that modify an array: they get the resolved array, or null after a
// warning, whereas the readers stay silent.
static rvpdf_obj* checked_array(rvpdf_obj* array) {
    array = resolve(array);
    if (!array || array->kind != RVPDF_ARRAY) {
        rvpdf_warn("assert: not an array (%s)", rvpdf_objkindstr(array));
        return nullptr;
    }
    return array;
}

void rvpdf_array_put(rvpdf_obj* array, int i, rvpdf_obj* obj) {
    array = checked_array(array);
    if (!array)
        return;
    if (i < 0) {
        rvpdf_warn("assert: index %d < 0", i);
        return;
    }
    // Only an existing slot can be replaced. An index equal to the length is refused too;
    // appending goes through rvpdf_array_push.
    if (i >= array->u.a.len) {
        rvpdf_warn("assert: index %d > length %d", i, array->u.a.len);
        return;
    }
    // Keep before drop: if obj already sits in this slot and the array holds its last reference,
    // dropping first would free it.
    rvpdf_keep_obj(obj);
    rvpdf_drop_obj(array->u.a.items[i]);
    array->u.a.items[i] = obj;
}

static void grow_array(rvpdf_obj* array) {
    int old = array->u.a.cap;
    int cap = grown_capacity(old);
    array->u.a.items =
        static_cast<rvpdf_obj**>(rvpdf_realloc_array(array->u.a.items, cap, sizeof(rvpdf_obj*)));
    // realloc leaves the added tail undefined, so it is zeroed as in rvpdf_new_array.
    memset(array->u.a.items + old, 0, sizeof(rvpdf_obj*) * size_t(cap - old));
    array->u.a.cap = cap;
}

void rvpdf_array_push(rvpdf_obj* array, rvpdf_obj* obj) {
    array = checked_array(array);
    if (!array)
        return;
    if (array->u.a.len + 1 > array->u.a.cap)
        grow_array(array);
    // The array takes its own reference, so a caller that created obj still has to drop it.
    array->u.a.items[array->u.a.len++] = rvpdf_keep_obj(obj);
}

void rvpdf_array_insert(rvpdf_obj* array, rvpdf_obj* obj) {
    array = checked_array(array);
    if (!array)
        return;
    if (array->u.a.len + 1 > array->u.a.cap)
        grow_array(array);
    // Inserts at the front only: each item moves up by one, so the cost grows with the length. The
    // ranges overlap, which rules out memcpy.
    memmove(array->u.a.items + 1, array->u.a.items, sizeof(rvpdf_obj*) * size_t(array->u.a.len));
    array->u.a.items[0] = rvpdf_keep_obj(obj);
    array->u.a.len++;
}

int rvpdf_dict_len(rvpdf_obj* dict) {
    dict = resolve(dict);
    return dict && dict->kind == RVPDF_DICT ? dict->u.d.len : 0;
}

// Indices follow the stored order, which rvpdf_sort_dict and rvpdf_dict_dels change, so deleting
// while walking upwards can skip an entry.
rvpdf_obj* rvpdf_dict_get_key(rvpdf_obj* dict, int i) {
    dict = resolve(dict);
    if (!dict || dict->kind != RVPDF_DICT || i < 0 || i >= dict->u.d.len)
        return nullptr;
    return dict->u.d.items[i].k;
}

rvpdf_obj* rvpdf_dict_get_val(rvpdf_obj* dict, int i) {
    dict = resolve(dict);
    if (!dict || dict->kind != RVPDF_DICT || i < 0 || i >= dict->u.d.len)
        return nullptr;
    return dict->u.d.items[i].v;
}

// Index of the key in a dictionary already resolved, or -1.
static int find_key(rvpdf_obj* dict, const char* key) {
    if (!dict || dict->kind != RVPDF_DICT)
        return -1;
    // Binary search relies on strcmp order, the same order that rvpdf_dict_put checks and
    // rvpdf_sort_dict produces.
    if (dict->u.d.sorted) {
        int l = 0;
        int r = dict->u.d.len - 1;
        while (l <= r) {
            int m = (l + r) / 2;
            int c = strcmp(key, rvpdf_to_name(dict->u.d.items[m].k));
            if (c < 0)
                r = m - 1;
            else if (c > 0)
                l = m + 1;
            else
                return m;
        }
    } else {
        for (int i = 0; i < dict->u.d.len; i++)
            if (strcmp(rvpdf_to_name(dict->u.d.items[i].k), key) == 0)
                return i;
    }
    return -1;
}

// The index holds only until the dictionary is next sorted or has an entry deleted.
int rvpdf_dict_find(rvpdf_obj* dict, const char* key) {
    return find_key(resolve(dict), key);
}

// Resolved once: the hook may give another object on a second call (a load that failed may succeed
// later), and the index found must belong to the object whose kind was checked.
rvpdf_obj* rvpdf_dict_gets(rvpdf_obj* dict, const char* key) {
    dict = resolve(dict);
    int i = find_key(dict, key);
    return i >= 0 ? dict->u.d.items[i].v : nullptr;
}

// abbrev is tried only when key is missing; a stored null object counts as found.
rvpdf_obj* rvpdf_dict_getsa(rvpdf_obj* dict, const char* key, const char* abbrev) {
    rvpdf_obj* v = rvpdf_dict_gets(dict, key);
    return v ? v : rvpdf_dict_gets(dict, abbrev);
}

rvpdf_obj* rvpdf_dict_get(rvpdf_obj* dict, rvpdf_obj* key) {
    if (!rvpdf_is_name(key))
        return nullptr;
    return rvpdf_dict_gets(dict, rvpdf_to_name(key));
}

void rvpdf_dict_put(rvpdf_obj* dict, rvpdf_obj* key, rvpdf_obj* val) {
    dict = resolve(dict);
    if (!dict || dict->kind != RVPDF_DICT) {
        rvpdf_warn("assert: not a dict (%s)", rvpdf_objkindstr(dict));
        return;
    }
    key = resolve(key);
    if (!key || key->kind != RVPDF_NAME) {
        rvpdf_warn("assert: key is not a name (%s)", rvpdf_objkindstr(key));
        return;
    }
    const char* s = key->u.name.n;
    if (!val) {
        rvpdf_warn("assert: val does not exist for key (%s)", s);
        return;
    }
    int i = find_key(dict, s);
    // An existing key keeps its place and its key object, so the sorted flag stays valid. The new
    // value is kept before the old one is dropped because they may be the same object.
    if (i >= 0) {
        rvpdf_keep_obj(val);
        rvpdf_drop_obj(dict->u.d.items[i].v);
        dict->u.d.items[i].v = val;
        return;
    }
    if (dict->u.d.len + 1 > dict->u.d.cap) {
        int old = dict->u.d.cap;
        int cap = grown_capacity(old);
        dict->u.d.items = static_cast<rvpdf_keyval*>(
            rvpdf_realloc_array(dict->u.d.items, cap, sizeof(rvpdf_keyval)));
        memset(dict->u.d.items + old, 0, sizeof(rvpdf_keyval) * size_t(cap - old));
        dict->u.d.cap = cap;
    }
    // Comparing with the last key is enough, because a set flag means the earlier ones are in
    // order. Adding "B" after "A" and "C" clears it, and lookups turn linear until rvpdf_sort_dict
    // runs.
    if (dict->u.d.len > 0 && strcmp(rvpdf_to_name(dict->u.d.items[dict->u.d.len - 1].k), s) > 0)
        dict->u.d.sorted = 0;
    // The key is stored resolved, but val is stored as given, so a reference stays a reference.
    dict->u.d.items[dict->u.d.len].k = rvpdf_keep_obj(key);
    dict->u.d.items[dict->u.d.len].v = rvpdf_keep_obj(val);
    dict->u.d.len++;
}

void rvpdf_dict_puts(rvpdf_obj* dict, const char* key, rvpdf_obj* val) {
    rvpdf_obj* name = rvpdf_new_name(key);
    rvpdf_dict_put(dict, name, val);
    // The dictionary holds its own reference if the put succeeded, so the temporary name is
    // dropped either way. The caller's reference on val is not consumed.
    rvpdf_drop_obj(name);
}

void rvpdf_dict_dels(rvpdf_obj* dict, const char* key) {
    dict = resolve(dict);
    if (!dict || dict->kind != RVPDF_DICT) {
        rvpdf_warn("assert: not a dict (%s)", rvpdf_objkindstr(dict));
        return;
    }
    int i = find_key(dict, key);
    if (i < 0)
        return;
    rvpdf_drop_obj(dict->u.d.items[i].k);
    rvpdf_drop_obj(dict->u.d.items[i].v);
    // The last entry fills the gap, which breaks the key order, so later lookups must search
    // linearly until the next sort.
    dict->u.d.sorted = 0;
    dict->u.d.items[i] = dict->u.d.items[dict->u.d.len - 1];
    dict->u.d.len--;
}

void rvpdf_dict_del(rvpdf_obj* dict, rvpdf_obj* key) {
    key = resolve(key);
    if (!key || key->kind != RVPDF_NAME) {
        rvpdf_warn("assert: key is not a name (%s)", rvpdf_objkindstr(key));
        return;
    }
    rvpdf_dict_dels(dict, key->u.name.n);
}

void rvpdf_sort_dict(rvpdf_obj* dict) {
    dict = resolve(dict);
    if (!dict || dict->kind != RVPDF_DICT || dict->u.d.sorted)
        return;
    // Key and value move together as plain pointers, so no reference count changes.
    std::sort(dict->u.d.items, dict->u.d.items + dict->u.d.len,
              [](const rvpdf_keyval& a, const rvpdf_keyval& b) {
                  return strcmp(rvpdf_to_name(a.k), rvpdf_to_name(b.k)) < 0;
              });
    dict->u.d.sorted = 1;
}

// The two corners may come in any order: [10 700 200 50] becomes 10, 50, 200, 700. Missing or
// non-numeric entries read as 0.
rvpdf_rect rvpdf_to_rect(rvpdf_obj* array) {
    float a = rvpdf_to_real(rvpdf_array_get(array, 0));
    float b = rvpdf_to_real(rvpdf_array_get(array, 1));
    float c = rvpdf_to_real(rvpdf_array_get(array, 2));
    float d = rvpdf_to_real(rvpdf_array_get(array, 3));
    return rvpdf_rect{std::min(a, c), std::min(b, d), std::max(a, c), std::max(b, d)};
}

// Missing entries read as 0, so an absent array gives a matrix of zeros, not the identity; callers
// that want a default must check first.
rvpdf_matrix rvpdf_to_matrix(rvpdf_obj* array) {
    return rvpdf_matrix{
        rvpdf_to_real(rvpdf_array_get(array, 0)), rvpdf_to_real(rvpdf_array_get(array, 1)),
        rvpdf_to_real(rvpdf_array_get(array, 2)), rvpdf_to_real(rvpdf_array_get(array, 3)),
        rvpdf_to_real(rvpdf_array_get(array, 4)), rvpdf_to_real(rvpdf_array_get(array, 5))};
}
