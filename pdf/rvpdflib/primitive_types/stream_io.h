// Byte streams (files, memory, and every decode filter) and growable buffers.
#pragma once

#include <cstdint>

#include "primt_base.h"

#define RVPDF_STREAM_BUFFER 4096

struct rvpdf_stream;
typedef int (*rvpdf_read_fn)(rvpdf_stream* stm, unsigned char* buf, int len);
typedef void (*rvpdf_close_fn)(rvpdf_stream* stm);
typedef void (*rvpdf_seek_fn)(rvpdf_stream* stm, int offset, int whence);

struct rvpdf_stream {
    int refs;
    int error;
    int eof;
    int pos;
    unsigned char *bp, *rp, *wp, *ep;
    void* state;
    rvpdf_read_fn read;
    rvpdf_close_fn close;
    rvpdf_seek_fn seek;
    unsigned char buf[RVPDF_STREAM_BUFFER];
};

struct rvpdf_buffer {
    int refs;
    unsigned char* data;
    int cap;
    int len;
};

rvpdf_stream* rvpdf_new_stream(void* state, rvpdf_read_fn read, rvpdf_close_fn close);
rvpdf_stream* rvpdf_keep_stream(rvpdf_stream* stm);
void rvpdf_drop_stream(rvpdf_stream* stm);

rvpdf_stream* rvpdf_open_fd(int fd);
rvpdf_stream* rvpdf_open_file(const char* path);
rvpdf_stream* rvpdf_open_memory(const unsigned char* data, int len);
rvpdf_stream* rvpdf_open_buffer(rvpdf_buffer* buf);

int rvpdf_read(rvpdf_stream* stm, unsigned char* buf, int len);
// Reads until len bytes or the end of the data, over short counts; a negative code on failure.
int rvpdf_read_fully(rvpdf_stream* stm, unsigned char* buf, int len);
void rvpdf_fill_buffer(rvpdf_stream* stm);
// Reads the whole stream. The expected size sets the first allocation and the compression-bomb
// limit: more than 200 times max(expected, 1024) bytes is refused.
rvpdf_error rvpdf_read_all(rvpdf_buffer** out, rvpdf_stream* stm, int64_t initial);
void rvpdf_read_line(rvpdf_stream* stm, char* buf, int max);
int rvpdf_tell(rvpdf_stream* stm);
void rvpdf_seek(rvpdf_stream* stm, int offset, int whence);

static inline int rvpdf_read_byte(rvpdf_stream* stm) {
    if (stm->rp == stm->wp) {
        rvpdf_fill_buffer(stm);
        if (stm->rp >= stm->wp)
            return -1;
    }
    return *stm->rp++;
}

static inline int rvpdf_peek_byte(rvpdf_stream* stm) {
    if (stm->rp == stm->wp) {
        rvpdf_fill_buffer(stm);
        if (stm->rp >= stm->wp)
            return -1;
    }
    return *stm->rp;
}

static inline void rvpdf_unread_byte(rvpdf_stream* stm) {
    if (stm->rp > stm->bp)
        stm->rp--;
}

rvpdf_buffer* rvpdf_new_buffer(int size);
rvpdf_buffer* rvpdf_keep_buffer(rvpdf_buffer* buf);
void rvpdf_drop_buffer(rvpdf_buffer* buf);
void rvpdf_resize_buffer(rvpdf_buffer* buf, int size);
// Grows the capacity by one half; fails once the buffer cannot grow within 2^31 - 1 bytes.
rvpdf_error rvpdf_grow_buffer(rvpdf_buffer* buf);
