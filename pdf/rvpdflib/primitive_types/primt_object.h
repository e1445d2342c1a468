// The library's one reference-counted object type for every PDF value.
#pragma once

#include "primt_base.h"

// Declares one tagged, reference-counted value type for scalars, strings, names, arrays,
// dictionaries and indirect references, with the functions that build, test, convert and edit such
// values. The kind field says which member of the union is live, so it has to be checked before u
// is read. Arrays and dictionaries hold pointers to further objects, which makes a value a tree.
// An indirect object holds only two numbers and an rvpdfs_xref pointer, and rvpdf_resolve_hook
// maps it to the object it stands for.
struct rvpdfs_xref;
struct rvpdf_obj;

// The tag kept in rvpdf_obj::kind. The printer switches on it and writes "<unknown object>" for a
// value outside this list, so a new kind needs a case there as well.
enum rvpdf_objkind {
    RVPDF_NULL = 0,
    RVPDF_BOOL = 1,
    RVPDF_INT = 2,
    RVPDF_REAL = 3,
    RVPDF_STRING = 4,
    RVPDF_NAME = 5,
    RVPDF_ARRAY = 6,
    RVPDF_DICT = 7,
    RVPDF_INDIRECT = 8,
};

struct rvpdf_keyval {
    rvpdf_obj* k;
    rvpdf_obj* v;
};

struct rvpdf_obj {
    int refs;
    int kind;
    union {
        int b;
        int i;
        double f;
        struct {
            // The printer goes by this count and not by the NUL, so a string can hold zero bytes.
            int len;
            char* buf;  // in the same allocation, NUL-terminated
        } s;
        struct {
            // No length is stored: the printer reads up to the NUL, so a zero byte would end the
            // name.
            char* n;  // in the same allocation
        } name;
        struct {
            int len;
            int cap;
            rvpdf_obj** items;
        } a;
        struct {
            unsigned char sorted;
            int len;
            int cap;
            rvpdf_keyval* items;
        } d;
        struct {
            // Printed as "12 0 R" for num 12 and gen 0; xref does not show in the text.
            int num;
            int gen;
            rvpdfs_xref* xref;
        } r;
    } u;
};

struct rvpdf_rect {
    float x0, y0, x1, y1;
};

struct rvpdf_matrix {
    float a, b, c, d, e, f;
};

// Maps an object to the object it stands for; the identity until a document is opened.
typedef rvpdf_obj* (*rvpdf_resolve_fn)(rvpdf_obj* obj);
// One pointer serves the whole process, so whatever differs between documents has to be found
// through the object passed in.
extern rvpdf_resolve_fn rvpdf_resolve_hook;

const char* rvpdf_objkindstr(rvpdf_obj* obj);

rvpdf_obj* rvpdf_new_null();
rvpdf_obj* rvpdf_new_bool(int b);
rvpdf_obj* rvpdf_new_int(int i);
rvpdf_obj* rvpdf_new_real(double f);
rvpdf_obj* rvpdf_new_string(const char* str, int len);
rvpdf_obj* rvpdf_new_name(const char* str);
rvpdf_obj* rvpdf_new_indirect(int num, int gen, rvpdfs_xref* xref);
rvpdf_obj* rvpdf_new_array(int initialcap);
rvpdf_obj* rvpdf_new_dict(int initialcap);
rvpdf_obj* rvpdf_copy_array(rvpdf_obj* array);
rvpdf_obj* rvpdf_copy_dict(rvpdf_obj* dict);

rvpdf_obj* rvpdf_keep_obj(rvpdf_obj* obj);
void rvpdf_drop_obj(rvpdf_obj* obj);

int rvpdf_is_null(rvpdf_obj* obj);
int rvpdf_is_bool(rvpdf_obj* obj);
int rvpdf_is_int(rvpdf_obj* obj);
int rvpdf_is_real(rvpdf_obj* obj);
int rvpdf_is_string(rvpdf_obj* obj);
int rvpdf_is_name(rvpdf_obj* obj);
int rvpdf_is_array(rvpdf_obj* obj);
int rvpdf_is_dict(rvpdf_obj* obj);
int rvpdf_is_indirect(rvpdf_obj* obj);

int rvpdf_to_bool(rvpdf_obj* obj);
int rvpdf_to_int(rvpdf_obj* obj);
float rvpdf_to_real(rvpdf_obj* obj);
char* rvpdf_to_name(rvpdf_obj* obj);
char* rvpdf_to_str_buf(rvpdf_obj* obj);
int rvpdf_to_str_len(rvpdf_obj* obj);
void rvpdf_set_str_len(rvpdf_obj* obj, int newlen);
int rvpdf_to_num(rvpdf_obj* obj);
int rvpdf_to_gen(rvpdf_obj* obj);
rvpdfs_xref* rvpdf_get_xref(rvpdf_obj* obj);

int rvpdf_objcmp(rvpdf_obj* a, rvpdf_obj* b);

int rvpdf_array_len(rvpdf_obj* array);
rvpdf_obj* rvpdf_array_get(rvpdf_obj* array, int i);
void rvpdf_array_put(rvpdf_obj* array, int i, rvpdf_obj* obj);
void rvpdf_array_push(rvpdf_obj* array, rvpdf_obj* obj);
void rvpdf_array_insert(rvpdf_obj* array, rvpdf_obj* obj);

int rvpdf_dict_len(rvpdf_obj* dict);
rvpdf_obj* rvpdf_dict_get_key(rvpdf_obj* dict, int i);
rvpdf_obj* rvpdf_dict_get_val(rvpdf_obj* dict, int i);
int rvpdf_dict_find(rvpdf_obj* dict, const char* key);
rvpdf_obj* rvpdf_dict_get(rvpdf_obj* dict, rvpdf_obj* key);
rvpdf_obj* rvpdf_dict_gets(rvpdf_obj* dict, const char* key);
rvpdf_obj* rvpdf_dict_getsa(rvpdf_obj* dict, const char* key, const char* abbrev);
void rvpdf_dict_put(rvpdf_obj* dict, rvpdf_obj* key, rvpdf_obj* val);
void rvpdf_dict_puts(rvpdf_obj* dict, const char* key, rvpdf_obj* val);
void rvpdf_dict_del(rvpdf_obj* dict, rvpdf_obj* key);
void rvpdf_dict_dels(rvpdf_obj* dict, const char* key);
void rvpdf_sort_dict(rvpdf_obj* dict);

rvpdf_rect rvpdf_to_rect(rvpdf_obj* array);
rvpdf_matrix rvpdf_to_matrix(rvpdf_obj* array);
