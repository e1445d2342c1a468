// Fixed-key hash table and the keyed object cache.
#include "primt_hash.h"

#include <cstring>
#include <vector>

// An open-addressing table maps fixed-length byte keys to pointers, and an object cache is built
// on it. A slot is empty when its val is null, so null cannot be stored as a value. Lookups step
// forward from the key's home slot until a match or an empty slot, which is why removal has to
// close gaps. The cache files items under a reference's number, generation and drop function in
// the table, and other items in a linked list searched by comparison. Finding an item resets its
// age; rvpdf_age_store raises the ages and evicts.
static unsigned hash_key(const unsigned char* s, int len) {
    unsigned h = 0;
    for (int i = 0; i < len; i++) {
        h += s[i];
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

static unsigned home_slot(rvpdf_hash_table* table, const void* key) {
    return hash_key(static_cast<const unsigned char*>(key), table->keylen) % unsigned(table->size);
}

rvpdf_hash_table* rvpdf_create_hash_table(int initialsize, int keylen) {
    RVPDF_ASSERT(keylen <= RVPDF_MAX_KEY_LEN);
    rvpdf_hash_table* table =
        static_cast<rvpdf_hash_table*>(rvpdf_malloc(sizeof(rvpdf_hash_table)));
    table->keylen = keylen;
    // At least one slot, because home_slot divides by the size.
    table->size = initialsize > 0 ? initialsize : 1;
    table->load = 0;
    table->ents =
        static_cast<rvpdf_hash_entry*>(rvpdf_malloc_array(table->size, sizeof(rvpdf_hash_entry)));
    memset(table->ents, 0, sizeof(rvpdf_hash_entry) * size_t(table->size));
    return table;
}

// Forgets the entries but keeps the slots. The values are not freed; releasing them is up to the
// caller.
void rvpdf_empty_hash(rvpdf_hash_table* table) {
    table->load = 0;
    memset(table->ents, 0, sizeof(rvpdf_hash_entry) * size_t(table->size));
}

void rvpdf_drop_hash(rvpdf_hash_table* table) {
    if (!table)
        return;
    rvpdf_free(table->ents);
    rvpdf_free(table);
}

// Gives the number of slots, not of entries, so a walk over the indices must skip those whose
// value is null.
int rvpdf_hash_len(rvpdf_hash_table* table) {
    return table->size;
}

void* rvpdf_hash_get_key(rvpdf_hash_table* table, int idx) {
    return table->ents[idx].key;
}

void* rvpdf_hash_get_val(rvpdf_hash_table* table, int idx) {
    return table->ents[idx].val;
}

void* rvpdf_hash_find(rvpdf_hash_table* table, const void* key) {
    unsigned pos = home_slot(table, key);
    // Bounded by the slot count: a full table must not probe forever.
    for (int probes = 0; probes < table->size; probes++) {
        rvpdf_hash_entry& e = table->ents[pos];
        if (!e.val)
            return nullptr;
        if (memcmp(key, e.key, size_t(table->keylen)) == 0)
            return e.val;
        pos = (pos + 1) % unsigned(table->size);
    }
    return nullptr;
}

static void insert_slot(rvpdf_hash_table* table, const void* key, void* val) {
    unsigned pos = home_slot(table, key);
    for (int probes = 0; probes < table->size; probes++) {
        rvpdf_hash_entry& e = table->ents[pos];
        if (!e.val) {
            memcpy(e.key, key, size_t(table->keylen));
            e.val = val;
            table->load++;
            return;
        }
        if (memcmp(key, e.key, size_t(table->keylen)) == 0)
            rvpdf_warn("assert: overwrite hash slot");
        pos = (pos + 1) % unsigned(table->size);
    }
    rvpdf_warn("assert: hash table full");
}

static void grow_hash(rvpdf_hash_table* table, int newsize) {
    if (newsize < table->load * 8 / 10) {
        rvpdf_warn("assert: resize hash too small");
        return;
    }
    rvpdf_hash_entry* old = table->ents;
    int oldsize = table->size;
    table->ents =
        static_cast<rvpdf_hash_entry*>(rvpdf_malloc_array(newsize, sizeof(rvpdf_hash_entry)));
    memset(table->ents, 0, sizeof(rvpdf_hash_entry) * size_t(newsize));
    table->size = newsize;
    table->load = 0;
    // Each entry is inserted afresh because its home slot depends on the table size; insert_slot
    // counts load up again from 0.
    for (int i = 0; i < oldsize; i++)
        if (old[i].val)
            insert_slot(table, old[i].key, old[i].val);
    rvpdf_free(old);
}

void rvpdf_resize_hash(rvpdf_hash_table* table, const void* key, void* val) {
    // With 4096 slots the limit is 4096 * 8 / 10 = 3276, so an insert that finds 3277 entries
    // first doubles the table to 8192.
    if (table->load > table->size * 8 / 10)
        grow_hash(table, table->size * 2);
    insert_slot(table, key, val);
}

void rvpdf_hash_remove(rvpdf_hash_table* table, const void* key) {
    unsigned size = unsigned(table->size);
    unsigned pos = home_slot(table, key);
    for (unsigned probes = 0;; probes++) {
        // Reaching an empty slot, or having tried each slot once, proves the key is absent.
        if (probes == size || !table->ents[pos].val) {
            rvpdf_warn("assert: remove inexistant hash entry");
            return;
        }
        if (memcmp(key, table->ents[pos].key, size_t(table->keylen)) == 0)
            break;
        pos = (pos + 1) % size;
    }
    // Backward shift: pull later entries of the probe run into the hole so lookups still reach
    // them.
    unsigned hole = pos;
    table->ents[hole].val = nullptr;
    unsigned look = (hole + 1) % size;
    // The walk ends at the next empty slot. Even in a full table the hole itself is one, so it
    // stops.
    while (table->ents[look].val) {
        // An entry may stay only if its home lies after the hole and no later than its own slot,
        // counted cyclically; otherwise a probe from its home would stop at the hole. With the
        // hole at 5, an entry in slot 7 with home 4 moves into 5, while one with home 6 stays. The
        // second form covers a run that wraps past the last slot.
        unsigned code = home_slot(table, table->ents[look].key);
        bool reachable =
            hole < look ? (code > hole && code <= look) : (code > hole || code <= look);
        if (!reachable) {
            table->ents[hole] = table->ents[look];
            table->ents[look].val = nullptr;
            hole = look;
        }
        look = (look + 1) % size;
    }
    table->load--;
}

namespace {

// The drop function is part of the key, so one PDF object can have several cached values of
// different types at once.
struct ref_key {
    rvpdf_store_drop_fn drop;
    int num;
    int gen;
};
static_assert(sizeof(ref_key) == 16, "store keys are 16 bytes");

ref_key make_key(rvpdf_store_drop_fn drop, rvpdf_obj* key) {
    ref_key k;
    // Keys are hashed and compared as raw bytes, so each byte must have a defined value.
    memset(&k, 0, sizeof k);
    k.drop = drop;
    k.num = rvpdf_to_num(key);
    k.gen = rvpdf_to_gen(key);
    return k;
}

// Undoes what rvpdf_store_item took: the value goes through its own drop function, the key loses
// the reference held by the item.
void free_item(rvpdf_item* item) {
    item->drop(item->val);
    rvpdf_drop_obj(item->key);
    rvpdf_free(item);
}

}  // namespace

rvpdf_store* rvpdf_new_store() {
    rvpdf_store* store = static_cast<rvpdf_store*>(rvpdf_malloc(sizeof(rvpdf_store)));
    store->hash = rvpdf_create_hash_table(4096, sizeof(ref_key));
    store->root = nullptr;
    return store;
}

// The item takes its own reference on the key and stores what keep returns, so the caller's
// reference on the key stays with the caller.
void rvpdf_store_item(rvpdf_store* store, rvpdf_store_keep_fn keep, rvpdf_store_drop_fn drop,
                      rvpdf_obj* key, void* val) {
    rvpdf_item* item = static_cast<rvpdf_item*>(rvpdf_malloc(sizeof(rvpdf_item)));
    item->drop = drop;
    item->key = rvpdf_keep_obj(key);
    item->val = keep(val);
    item->age = 0;
    item->next = nullptr;
    if (rvpdf_is_indirect(key)) {
        ref_key k = make_key(drop, key);
        rvpdf_resize_hash(store->hash, &k, item);
    } else {
        item->next = store->root;
        store->root = item;
    }
}

void* rvpdf_find_item(rvpdf_store* store, rvpdf_store_drop_fn drop, rvpdf_obj* key) {
    if (!key)
        return nullptr;
    if (rvpdf_is_indirect(key)) {
        ref_key k = make_key(drop, key);
        rvpdf_item* item = static_cast<rvpdf_item*>(rvpdf_hash_find(store->hash, &k));
        if (!item)
            return nullptr;
        // A hit makes the item young again, which postpones its eviction by rvpdf_age_store.
        item->age = 0;
        return item->val;
    }
    for (rvpdf_item* item = store->root; item; item = item->next) {
        // The drop function is compared first, so a value cached as another type under an equal
        // key is passed over.
        if (item->drop == drop && !rvpdf_objcmp(item->key, key)) {
            item->age = 0;
            return item->val;
        }
    }
    return nullptr;
}

void rvpdf_remove_item(rvpdf_store* store, rvpdf_store_drop_fn drop, rvpdf_obj* key) {
    if (rvpdf_is_indirect(key)) {
        ref_key k = make_key(drop, key);
        rvpdf_item* item = static_cast<rvpdf_item*>(rvpdf_hash_find(store->hash, &k));
        if (item) {
            rvpdf_hash_remove(store->hash, &k);
            free_item(item);
        }
        return;
    }
    // link points at the pointer leading to the current item, so unlinking the head needs no
    // special case. The walk goes on after a match and removes further equal items too.
    rvpdf_item** link = &store->root;
    while (*link) {
        rvpdf_item* item = *link;
        if (item->drop == drop && !rvpdf_objcmp(item->key, key)) {
            *link = item->next;
            free_item(item);
        } else {
            link = &item->next;
        }
    }
}

void rvpdf_age_store(rvpdf_store* store, int maxage) {
    // Collect first: removing from the table moves entries between slots.
    std::vector<ref_key> evicted;
    for (int i = 0; i < rvpdf_hash_len(store->hash); i++) {
        rvpdf_item* item = static_cast<rvpdf_item*>(rvpdf_hash_get_val(store->hash, i));
        // The age is tested before it is raised: with maxage 2, an item nobody looks up survives
        // two calls (ages 0 and 1) and goes on the third.
        if (item && item->age++ >= maxage) {
            ref_key k;
            memcpy(&k, rvpdf_hash_get_key(store->hash, i), sizeof k);
            evicted.push_back(k);
        }
    }
    for (const ref_key& k : evicted) {
        // The item is fetched before its slot is cleared, as the table holds the pointer needed to
        // free it.
        rvpdf_item* item = static_cast<rvpdf_item*>(rvpdf_hash_find(store->hash, &k));
        rvpdf_hash_remove(store->hash, &k);
        free_item(item);
    }
    rvpdf_item** link = &store->root;
    while (*link) {
        rvpdf_item* item = *link;
        if (item->age++ >= maxage) {
            *link = item->next;
            free_item(item);
        } else {
            link = &item->next;
        }
    }
}

void rvpdf_drop_store(rvpdf_store* store) {
    if (!store)
        return;
    // Ages start at 0, so a limit of 0 evicts everything in the table and the list.
    rvpdf_age_store(store, 0);
    rvpdf_drop_hash(store->hash);
    rvpdf_free(store);
}
