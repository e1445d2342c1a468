// The object model, the fixed-key hash table and the keyed object cache.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <unordered_map>

#include "pdf_test_util.h"
#include "primitive_types/primt_hash.h"
#include "testing/peerkit/peerkit.h"

using namespace peerkit;
using namespace pdftest;

namespace {

// Drops its object when it goes.
struct Obj {
    // Owned reference, never null in use: the destructor hands it to rvpdf_drop_obj, which aborts
    // on a null pointer.
    rvpdf_obj* p;
    // Takes over the reference that a constructor such as rvpdf_new_int returns and adds none, so
    // a fresh object keeps a count of 1.
    explicit Obj(rvpdf_obj* o) : p(o) {}
    ~Obj() { rvpdf_drop_obj(p); }
    // A copy would drop the same reference a second time.
    Obj(const Obj&) = delete;
    Obj& operator=(const Obj&) = delete;
    // Lends the pointer to the C functions; the wrapper still owns it.
    operator rvpdf_obj*() const { return p; }
};

TEST(Objects, ArrayCapacity) {
    // Requests for 0 and for 1 slots both end up with the minimum of 6.
    for (int initial : {0, 1}) {
        Obj a(rvpdf_new_array(initial));
        EXPECT_EQ(a.p->u.a.cap, 6);
        for (int i = 0; i < 7; i++) {
            // The item's own handle goes at the end of each turn, so the elements read back below
            // live on the array's reference alone.
            Obj item(rvpdf_new_int(i));
            rvpdf_array_push(a, item);
        }
        // The seventh push finds all 6 slots taken and grows the array by half: 6 + 3 = 9.
        EXPECT_EQ(a.p->u.a.cap, 9);
        EXPECT_EQ(rvpdf_array_len(a), 7);
        EXPECT_EQ(rvpdf_to_int(rvpdf_array_get(a, 6)), 6);
        // An index outside 0..6 yields null on reading, whereas the writing calls report it.
        EXPECT_EQ(rvpdf_array_get(a, 7), nullptr);
        EXPECT_EQ(rvpdf_array_get(a, -1), nullptr);
    }
}

TEST(Objects, ArrayInsertAndPut) {
    ReportCapture report;
    Obj a(rvpdf_new_array(2));
    Obj one(rvpdf_new_int(1));
    Obj two(rvpdf_new_int(2));
    Obj name(rvpdf_new_name("N"));
    rvpdf_array_push(a, one);
    // Insert works at the front: the array goes from [1] to [2, 1].
    rvpdf_array_insert(a, two);
    EXPECT_EQ(rvpdf_to_int(rvpdf_array_get(a, 0)), 2);
    EXPECT_EQ(rvpdf_to_int(rvpdf_array_get(a, 1)), 1);
    // Replaces the 1 in the second slot and releases the array's reference to it, which is why its
    // count is back to 1 at the end.
    rvpdf_array_put(a, 1, name);
    EXPECT_STREQ(rvpdf_to_name(rvpdf_array_get(a, 1)), "N");
    // Three refused calls: a negative index, an index equal to the length (put cannot append), and
    // a push onto an integer. Each is reported and changes neither the length nor a reference
    // count.
    rvpdf_array_put(a, -1, name);
    rvpdf_array_put(a, 2, name);
    rvpdf_array_push(one, name);
    EXPECT_TRUE(report.has("assert: index -1 < 0"));
    EXPECT_TRUE(report.has("assert: index 2 > length 2"));
    EXPECT_TRUE(report.has("assert: not an array (integer)"));
    EXPECT_EQ(rvpdf_array_len(a), 2);
    EXPECT_EQ(one.p->refs, 1);
    // One reference is the local handle, the other the array's slot 1; the refused calls kept
    // none.
    EXPECT_EQ(name.p->refs, 2);
}

TEST(Objects, DictionarySortedFlagAndGrowth) {
    Obj d(rvpdf_new_dict(0));
    EXPECT_EQ(d.p->u.d.cap, 10);
    Obj v(rvpdf_new_int(1));
    rvpdf_dict_puts(d, "Type", v);
    EXPECT_TRUE(d.p->u.d.sorted);
    // "Length" sorts before "Type" but is appended after it, so the flag is cleared. Lookups must
    // still find both keys while the pairs are out of order.
    rvpdf_dict_puts(d, "Length", v);
    EXPECT_FALSE(d.p->u.d.sorted);
    EXPECT_NE(rvpdf_dict_gets(d, "Type"), nullptr);
    EXPECT_NE(rvpdf_dict_gets(d, "Length"), nullptr);
    // Nine more keys make 11 pairs, one beyond the capacity of 10, which grows by half to 15.
    for (int i = 0; i < 9; i++)
        rvpdf_dict_puts(d, ("K" + std::to_string(i)).c_str(), v);
    EXPECT_EQ(rvpdf_dict_len(d), 11);
    EXPECT_EQ(d.p->u.d.cap, 15);
    rvpdf_sort_dict(d);
    EXPECT_TRUE(d.p->u.d.sorted);
    // Strictly ascending neighbours show the order and also that no key occurs twice.
    for (int i = 0; i + 1 < rvpdf_dict_len(d); i++)
        EXPECT_LT(strcmp(rvpdf_to_name(rvpdf_dict_get_key(d, i)),
                         rvpdf_to_name(rvpdf_dict_get_key(d, i + 1))),
                  0);
    for (const char* key : {"Type", "Length", "K0", "K8"})
        EXPECT_GE(rvpdf_dict_find(d, key), 0) << key;
    EXPECT_EQ(rvpdf_dict_find(d, "Missing"), -1);
}

TEST(Objects, DictionaryPutDeleteAndMisuse) {
    ReportCapture report;
    Obj d(rvpdf_new_dict(4));
    Obj one(rvpdf_new_int(1));
    Obj two(rvpdf_new_int(2));
    rvpdf_dict_puts(d, "A", one);
    rvpdf_dict_puts(d, "B", one);
    rvpdf_dict_puts(d, "C", one);
    // Putting a key that is already there replaces its value, so the length stays 3.
    rvpdf_dict_puts(d, "A", two);
    EXPECT_EQ(rvpdf_dict_len(d), 3);
    EXPECT_EQ(rvpdf_to_int(rvpdf_dict_gets(d, "A")), 2);
    // The second key is the fallback when the first is absent.
    EXPECT_EQ(rvpdf_to_int(rvpdf_dict_getsa(d, "Missing", "B")), 1);
    // Deleting moves the last pair into the hole.
    rvpdf_dict_dels(d, "A");
    EXPECT_EQ(rvpdf_dict_len(d), 2);
    // The pairs A, B, C become C, B. That is no longer ascending, so the sorted flag has to go
    // too.
    EXPECT_STREQ(rvpdf_to_name(rvpdf_dict_get_key(d, 0)), "C");
    EXPECT_FALSE(d.p->u.d.sorted);
    EXPECT_EQ(rvpdf_dict_gets(d, "A"), nullptr);
    // Deleting the pair released the dictionary's reference; only the local handle is left.
    EXPECT_EQ(two.p->refs, 1);

    // Misuse is reported and leaves the dictionary at 2 pairs: a key that is not a name, a target
    // that is not a dictionary, and a null value pointer.
    rvpdf_dict_put(d, one, two);
    rvpdf_dict_puts(one, "X", two);
    rvpdf_dict_puts(d, "Null", nullptr);
    rvpdf_dict_del(d, one);
    EXPECT_TRUE(report.has("assert: key is not a name (integer)"));
    EXPECT_TRUE(report.has("assert: not a dict (integer)"));
    EXPECT_TRUE(report.has("assert: val does not exist for key (Null)"));
    EXPECT_EQ(rvpdf_dict_len(d), 2);
    EXPECT_EQ(rvpdf_dict_get(d, one), nullptr);
}

TEST(Objects, Copies) {
    ReportCapture report;
    Obj a(rvpdf_new_array(0));
    Obj one(rvpdf_new_int(1));
    rvpdf_array_push(a, one);
    Obj copy(rvpdf_copy_array(a));
    EXPECT_EQ(rvpdf_objcmp(a, copy), 0);
    // The copy is shallow: the same integer is held by the local handle, the source array and the
    // copy.
    EXPECT_EQ(one.p->refs, 3);
    // Copying an object of the wrong kind is reported but still gives an empty array, not null, so
    // the wrapper has something to drop.
    Obj empty(rvpdf_copy_array(one));
    EXPECT_TRUE(rvpdf_is_array(empty));
    EXPECT_EQ(rvpdf_array_len(empty), 0);
    EXPECT_TRUE(report.has("assert: not an array (integer)"));

    Obj d(rvpdf_new_dict(0));
    rvpdf_dict_puts(d, "Z", one);
    rvpdf_dict_puts(d, "A", one);
    Obj dcopy(rvpdf_copy_dict(d));
    EXPECT_EQ(rvpdf_objcmp(d, dcopy), 0);
    EXPECT_EQ(dcopy.p->u.d.cap, 2);  // the source length
    Obj dempty(rvpdf_copy_dict(a));
    EXPECT_EQ(rvpdf_dict_len(dempty), 0);
    EXPECT_TRUE(report.has("assert: not a dict (array)"));
}

TEST(Objects, Conversions) {
    Obj r1(rvpdf_new_real(2.9)), r2(rvpdf_new_real(-2.9)), i3(rvpdf_new_int(3)),
        big(rvpdf_new_real(1e20));
    // Reals are cut towards zero, so -2.9 becomes -2 and not -3; a value beyond the integer range,
    // such as 1e20, is held at INT_MAX.
    EXPECT_EQ(rvpdf_to_int(r1), 2);
    EXPECT_EQ(rvpdf_to_int(r2), -2);
    EXPECT_EQ(rvpdf_to_int(big), INT_MAX);
    EXPECT_EQ(rvpdf_to_real(i3), 3.0f);
    EXPECT_EQ(rvpdf_to_real(r1), float(2.9));
    Obj b(rvpdf_new_bool(1)), n(rvpdf_new_null()), name(rvpdf_new_name("Nm"));
    EXPECT_EQ(rvpdf_to_bool(b), 1);
    // Accessors do not convert between unrelated kinds: the integer 3 is not true, and a wrong
    // kind or a null pointer reads as 0 or an empty string.
    EXPECT_EQ(rvpdf_to_bool(i3), 0);
    EXPECT_STREQ(rvpdf_to_name(i3), "");
    EXPECT_STREQ(rvpdf_to_str_buf(name), "");
    EXPECT_EQ(rvpdf_to_str_len(nullptr), 0);
    EXPECT_TRUE(rvpdf_is_null(n));
    // A null pointer is not the PDF null object; only an object of that kind counts.
    EXPECT_FALSE(rvpdf_is_null(nullptr));

    Obj ref(rvpdf_new_indirect(5, 0, nullptr));
    EXPECT_TRUE(rvpdf_is_indirect(ref));
    EXPECT_FALSE(rvpdf_is_dict(ref));  // the identity hook: no document is open in this program
    EXPECT_EQ(rvpdf_to_num(ref), 5);
    EXPECT_EQ(rvpdf_to_gen(ref), 0);
    EXPECT_EQ(rvpdf_to_num(i3), 0);

    // The corners are given in the wrong order, (10, 20) then (0, 5); the conversion sorts each
    // axis, giving x 0..10 and y 5..20.
    Obj rect(rvpdf_new_array(4));
    for (int v : {10, 20, 0, 5}) {
        Obj item(rvpdf_new_int(v));
        rvpdf_array_push(rect, item);
    }
    rvpdf_rect r = rvpdf_to_rect(rect);
    EXPECT_EQ(r.x0, 0);
    EXPECT_EQ(r.y0, 5);
    EXPECT_EQ(r.x1, 10);
    EXPECT_EQ(r.y1, 20);

    struct Kind {
        rvpdf_obj* obj;
        const char* name;
    } kinds[] = {{n, "null"},    {b, "boolean"},  {i3, "integer"},    {r1, "real"},
                 {name, "name"}, {rect, "array"}, {ref, "reference"}, {nullptr, "<NULL>"}};
    for (const Kind& k : kinds)
        EXPECT_STREQ(rvpdf_objkindstr(k.obj), k.name);
}

// A hook that fails on every other call, as a document's does for an object whose first load
// fails and whose second finds it cached: each lookup goes by what its own resolution gave.
rvpdf_obj* flaky_target = nullptr;
// Counts only the calls made with a reference; its parity decides the hook's next answer.
int flaky_calls = 0;

// Direct objects pass through uncounted, so only resolving a reference advances the sequence.
rvpdf_obj* flaky_hook(rvpdf_obj* obj) {
    if (!rvpdf_is_indirect(obj))
        return obj;
    // The count is tested before it is raised: calls 0 and 2 hand the reference back unresolved,
    // calls 1 and 3 give the target.
    return flaky_calls++ % 2 ? flaky_target : obj;
}

// Resolving once per lookup gives null, value, null, value. A lookup that resolved twice would mix
// a failed and a successful answer within one call, for instance checking the kind on one and
// reading from the other.
TEST(Objects, LookupsThroughAFlakyHook) {
    Obj dict(rvpdf_new_dict(0)), value(rvpdf_new_int(7)), ref(rvpdf_new_indirect(5, 0, nullptr));
    rvpdf_dict_puts(dict, "A", value);
    flaky_target = dict;
    flaky_calls = 0;
    rvpdf_resolve_fn saved = rvpdf_resolve_hook;
    rvpdf_resolve_hook = flaky_hook;
    rvpdf_obj* results[4];
    for (rvpdf_obj*& r : results)
        r = rvpdf_dict_gets(ref, "A");
    // The hook is global to the program, so it is put back before anything is checked and later
    // tests see the usual one.
    rvpdf_resolve_hook = saved;
    EXPECT_EQ(results[0], nullptr);
    EXPECT_EQ(results[1], value.p);
    EXPECT_EQ(results[2], nullptr);
    EXPECT_EQ(results[3], value.p);
}

// Strings keep their whole length, also beyond 16 bits.
TEST(Objects, LongStrings) {
    // In 16 bits 70000 would wrap to 4464 and 65536 to 0. The differing last byte shows that the
    // tail is kept as well.
    std::string bytes(70000, 'x');
    bytes[69999] = 'y';
    Obj s(rvpdf_new_string(bytes.data(), int(bytes.size())));
    EXPECT_EQ(rvpdf_to_str_len(s), 70000);
    EXPECT_EQ(std::string(rvpdf_to_str_buf(s), 70000), bytes);
    Obj s64(rvpdf_new_string(bytes.data(), 65536));
    EXPECT_EQ(rvpdf_to_str_len(s64), 65536);
    // The length can be cut but not raised: 80000 is beyond the 70000 bytes held and is ignored,
    // while 3 takes effect.
    rvpdf_set_str_len(s, 80000);
    EXPECT_EQ(rvpdf_to_str_len(s), 70000);
    rvpdf_set_str_len(s, 3);
    EXPECT_EQ(rvpdf_to_str_len(s), 3);
}

TEST(Objects, Compare) {
    // Each item is dropped once pushed, so the array alone holds it; the caller owns the array
    // returned.
    auto arr = [](std::initializer_list<int> v) {
        rvpdf_obj* a = rvpdf_new_array(0);
        for (int x : v) {
            rvpdf_obj* i = rvpdf_new_int(x);
            rvpdf_array_push(a, i);
            rvpdf_drop_obj(i);
        }
        return a;
    };
    Obj a12(arr({1, 2})), a13(arr({1, 3})), a123(arr({1, 2, 3}));
    Obj s2(rvpdf_new_string("ab", 2)), s3(rvpdf_new_string("abc", 3)),
        s3b(rvpdf_new_string("abd", 3));
    Obj r50(rvpdf_new_indirect(5, 0, nullptr)), r51(rvpdf_new_indirect(5, 1, nullptr));
    Obj imin(rvpdf_new_int(INT_MIN)), ione(rvpdf_new_int(1)), f1(rvpdf_new_real(1.0));
    // For arrays the sign is not an order: {1, 2} against {1, 3} gives 1 although 2 is less than
    // 3, while a shorter array against a longer one gives -1. Different kinds, or a null pointer
    // against an object, give 1.
    struct Case {
        rvpdf_obj* a;
        rvpdf_obj* b;
        int expected;
    } cases[] = {
        {a12, a13, 1}, {a12, a12, 0},  {a12, a123, -1}, {s2, s3, -1},  {s3, s2, 1},
        {s3, s3b, -1}, {r50, r51, -1}, {r51, r50, 1},   {ione, f1, 1}, {nullptr, ione, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rvpdf_objcmp(c.a, c.b), c.expected);
    // Plain subtraction would overflow here, since INT_MIN - 1 does not fit an int and could come
    // out positive; only the sign is checked.
    EXPECT_LT(rvpdf_objcmp(imin, ione), 0);
    EXPECT_GT(rvpdf_objcmp(ione, imin), 0);
}

TEST(ObjectsDeathTest, NullReferences) {
    EXPECT_DEATH(rvpdf_keep_obj(nullptr), "obj != NULL");
    EXPECT_DEATH(rvpdf_drop_obj(nullptr), "obj != NULL");
}

// The table agrees with a standard map over random inserts and removes, through several growths.
TEST(HashTable, AgreesWithAModel) {
    const int keylen = 16;
    rvpdf_hash_table* table = rvpdf_create_hash_table(8, keylen);
    std::unordered_map<std::string, void*> model;
    auto rng = seededGenerator();
    std::vector<std::string> keys;
    for (int i = 0; i < 600; i++) {
        std::string key(keylen, 0);
        for (auto& c : key)
            c = char(rng() % 4);  // few distinct bytes: many colliding probe runs
        keys.push_back(key);
    }
    for (int step = 0; step < 5000; step++) {
        const std::string& key = keys[rng() % keys.size()];
        // Two steps in three try to insert and the third to remove, so the table fills while holes
        // keep opening in its probe runs.
        if (rng() % 3 != 0) {
            // Only absent keys are inserted and only present ones removed, because the table
            // reports either misuse.
            if (!model.count(key)) {
                // Adding 1 keeps the value of step 0 from being null, which would look like a
                // missing entry.
                void* val = reinterpret_cast<void*>(uintptr_t(step + 1));
                rvpdf_resize_hash(table, key.data(), val);
                model[key] = val;
            }
        } else if (model.count(key)) {
            rvpdf_hash_remove(table, key.data());
            model.erase(key);
        }
        if (step % 50 == 0) {
            // Absent keys are looked up too: a removal that breaks a probe run loses a key that is
            // present, and one that leaves its entry behind finds a key that is gone.
            for (const std::string& k : keys) {
                auto it = model.find(k);
                ASSERT_EQ(rvpdf_hash_find(table, k.data()),
                          it == model.end() ? nullptr : it->second)
                    << step;
            }
        }
    }
    // Walks the raw slots, where a null value marks a free one, to catch duplicates or stale
    // entries that lookups by key would not show.
    int used = 0;
    for (int i = 0; i < rvpdf_hash_len(table); i++)
        if (rvpdf_hash_get_val(table, i)) {
            used++;
            std::string k(static_cast<char*>(rvpdf_hash_get_key(table, i)), keylen);
            EXPECT_EQ(model[k], rvpdf_hash_get_val(table, i));
        }
    EXPECT_EQ(used, int(model.size()));
    EXPECT_EQ(table->load, int(model.size()));
    EXPECT_GT(rvpdf_hash_len(table), 8);
    rvpdf_empty_hash(table);
    // An emptied table still answers lookups; it has to be dropped separately.
    EXPECT_EQ(rvpdf_hash_find(table, keys[0].data()), nullptr);
    rvpdf_drop_hash(table);
}

TEST(HashTable, Misuse) {
    ReportCapture report;
    rvpdf_hash_table* table = rvpdf_create_hash_table(4, 4);
    int a = 1, b = 2;
    // Keys are compared over a fixed 4 bytes, so these literals fill a key exactly and need no
    // terminator.
    rvpdf_resize_hash(table, "key1", &a);
    rvpdf_resize_hash(table, "key1", &b);
    EXPECT_TRUE(report.has("assert: overwrite hash slot"));
    rvpdf_hash_remove(table, "none");
    EXPECT_TRUE(report.has("assert: remove inexistant hash entry"));
    rvpdf_drop_hash(table);
}

TEST(HashTableDeathTest, KeyTooLong) {
    EXPECT_DEATH(rvpdf_create_hash_table(4, 49), "keylen <= RVPDF_MAX_KEY_LEN");
}

int g_drops = 0;

// The stored values are local integers with no count of their own, so keeping one just returns the
// pointer and dropping one is only tallied.
void* keep_counted(void* v) {
    return v;
}

void drop_counted(void*) {
    g_drops++;
}

TEST(Store, ItemsByReferenceAndByValue) {
    g_drops = 0;
    rvpdf_store* store = rvpdf_new_store();
    int v1 = 1, v2 = 2, v3 = 3;
    Obj ref(rvpdf_new_indirect(7, 0, nullptr));
    Obj ref2(rvpdf_new_indirect(8, 0, nullptr));
    Obj direct(rvpdf_new_name("Key"));
    // A separate object with the same name: finding the item through it shows that direct keys
    // match by value, not by address.
    Obj same_direct(rvpdf_new_name("Key"));
    rvpdf_store_item(store, keep_counted, drop_counted, ref, &v1);
    rvpdf_store_item(store, keep_counted, drop_counted, ref2, &v2);
    rvpdf_store_item(store, keep_counted, drop_counted, direct, &v3);
    EXPECT_EQ(rvpdf_find_item(store, drop_counted, ref), &v1);
    EXPECT_EQ(rvpdf_find_item(store, drop_counted, same_direct), &v3);
    EXPECT_EQ(rvpdf_find_item(store, drop_counted, ref2), &v2);
    // Removal calls the drop function once for the stored value, and the key is no longer found.
    rvpdf_remove_item(store, drop_counted, ref);
    EXPECT_EQ(g_drops, 1);
    EXPECT_EQ(rvpdf_find_item(store, drop_counted, ref), nullptr);
    // Two rounds of ageing with max 1 evict what was not found in between.
    rvpdf_age_store(store, 1);
    // This lookup renews ref2 between the two rounds, so the second one evicts only the value
    // under the direct key, the second drop.
    EXPECT_EQ(rvpdf_find_item(store, drop_counted, ref2), &v2);
    rvpdf_age_store(store, 1);
    EXPECT_EQ(g_drops, 2);
    EXPECT_EQ(rvpdf_find_item(store, drop_counted, direct), nullptr);
    EXPECT_EQ(rvpdf_find_item(store, drop_counted, ref2), &v2);
    // Only the value under ref2 is still stored, and dropping the store releases it: the third
    // drop.
    rvpdf_drop_store(store);
    EXPECT_EQ(g_drops, 3);
}

}  // namespace
