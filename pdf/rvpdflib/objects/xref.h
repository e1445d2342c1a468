// An open PDF document: its cross-reference table, trailer and cached objects.
#pragma once

#include "primitive_types/primt_hash.h"
#include "primitive_types/primt_object.h"
#include "primitive_types/stream_io.h"

// Largest object table a document may declare (ISO 32000-1 Annex C: 8,388,607 objects).
#define RVPDFS_MAX_OBJECTS 8388608
#define RVPDFS_SCRATCH_SIZE 65536

// The code of an open refused because of the document's encryption (a dictionary the handler
// cannot read, or a refused password): callers tell such a file from a damaged one by it.
#define RVPDFS_ERROR_ENCRYPTED (-100)

struct rvpdfs_crypt;

struct rvpdfs_xref_entry {
    int ofs;      // file offset ('n'), or number of the containing object stream ('o')
    int gen;      // generation ('n', 'f'), or index within the object stream ('o')
    int stm_ofs;  // offset of the stream data, 0 when the object is not a stream
    rvpdf_obj* obj;
    int type;              // 0 not yet defined, 'f' free, 'n' in use, 'o' in an object stream
    unsigned char busy;    // an object stream being loaded right now
    unsigned char loaded;  // an object stream whose members have all been read once
    unsigned char crypt_pending;  // cached with its strings as stored, before a key was known
    unsigned char measured;       // a stream whose /Length the repair measured and replaced
};

struct rvpdfs_xref {
    rvpdf_stream* file;
    int version;
    int startxref;
    int file_size;
    rvpdf_obj* trailer;
    int len;
    rvpdfs_xref_entry* table;
    rvpdf_store* store;
    int stm_depth;               // object streams loading inside one another
    unsigned char prev_loop;     // the /Prev chain leads back into itself: a damaged file
    unsigned char repaired;      // the table and trailer were rebuilt by scanning the file
    rvpdfs_crypt* crypt;         // the security handler of an encrypted document
    struct rvpdfs_names* names;  // name objects shared by the parser
    char scratch[RVPDFS_SCRATCH_SIZE];
};

rvpdf_error rvpdfs_open_xref(rvpdfs_xref** out, const char* path, const char* password);
rvpdf_error rvpdfs_open_xref_from_mem(rvpdfs_xref** out, const unsigned char* data, int len);
rvpdf_error rvpdfs_open_xref_with_stream(rvpdfs_xref** out, rvpdf_stream* file,
                                         const char* password);
void rvpdfs_free_xref(rvpdfs_xref* xref);

rvpdf_error rvpdfs_cache_object(rvpdfs_xref* xref, int num, int gen);
rvpdf_error rvpdfs_load_object(rvpdf_obj** out, rvpdfs_xref* xref, int num, int gen);
rvpdf_obj* rvpdfs_resolve_indirect(rvpdf_obj* ref);
// Resizes the table to n entries, new ones zeroed; n beyond the object limit is refused.
rvpdf_error rvpdfs_resize_xref(rvpdfs_xref* xref, int n);
void rvpdfs_update_object(rvpdfs_xref* xref, int num, int gen, rvpdf_obj* obj);
