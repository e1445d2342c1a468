// Fixed-key hash table (open addressing, linear probing) and the keyed object cache built on it.
#pragma once

#include "primt_object.h"

#define RVPDF_MAX_KEY_LEN 48

struct rvpdf_hash_entry {
    unsigned char key[RVPDF_MAX_KEY_LEN];
    void* val;
};

struct rvpdf_hash_table {
    int keylen;
    int size;
    int load;
    rvpdf_hash_entry* ents;
};

rvpdf_hash_table* rvpdf_create_hash_table(int initialsize, int keylen);
void rvpdf_empty_hash(rvpdf_hash_table* table);
void rvpdf_drop_hash(rvpdf_hash_table* table);
void* rvpdf_hash_find(rvpdf_hash_table* table, const void* key);
// Inserts key and value, doubling the table first when it is more than 80% full.
void rvpdf_resize_hash(rvpdf_hash_table* table, const void* key, void* val);
void rvpdf_hash_remove(rvpdf_hash_table* table, const void* key);
int rvpdf_hash_len(rvpdf_hash_table* table);
void* rvpdf_hash_get_key(rvpdf_hash_table* table, int idx);
void* rvpdf_hash_get_val(rvpdf_hash_table* table, int idx);

// Keyed object cache: items keyed by a reference live in the hash table, items keyed by a direct
// object in a list. The drop function is also the item's type tag.
typedef void* (*rvpdf_store_keep_fn)(void* value);
typedef void (*rvpdf_store_drop_fn)(void* value);

struct rvpdf_item {
    rvpdf_store_drop_fn drop;
    rvpdf_obj* key;
    void* val;
    int age;
    rvpdf_item* next;
};

struct rvpdf_store {
    rvpdf_hash_table* hash;
    rvpdf_item* root;
};

rvpdf_store* rvpdf_new_store();
void rvpdf_store_item(rvpdf_store* store, rvpdf_store_keep_fn keep, rvpdf_store_drop_fn drop,
                      rvpdf_obj* key, void* val);
void* rvpdf_find_item(rvpdf_store* store, rvpdf_store_drop_fn drop, rvpdf_obj* key);
void rvpdf_remove_item(rvpdf_store* store, rvpdf_store_drop_fn drop, rvpdf_obj* key);
void rvpdf_age_store(rvpdf_store* store, int maxage);
void rvpdf_drop_store(rvpdf_store* store);
