// Streams over files, memory and filters, with the library's whole-stream reader.
#include "stream_io.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// Gives files, memory blocks and filters one buffered reading interface over read, close and seek
// callbacks. Unread bytes lie between rp and wp; when the two meet, the read callback supplies
// more. pos belongs to wp, not rp, so the logical position is pos less the unread bytes, and
// rvpdf_tell and rvpdf_seek both rest on this. Once error or eof is set there are no further
// refills; seeking a seekable stream clears eof but not error. Streams and buffers are reference
// counted and released by the last drop.
const int64_t kFirstAllocation = 1 << 20;

int clamp_int(int64_t v) {
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int(v);
}

// Adds a count of produced bytes to the position; a stream may not run past 2^31 - 1 bytes.
bool advance_pos(rvpdf_stream* stm, int k) {
    // Compared by subtraction because pos + k could itself overflow.
    if (k > INT_MAX - stm->pos) {
        stm->error = 1;
        rvpdf_throw(RVPDF_HERE, "stream longer than %d bytes", INT_MAX);
        return false;
    }
    stm->pos += k;
    return true;
}

int read_file(rvpdf_stream* stm, unsigned char* buf, int len) {
    int fd = *static_cast<int*>(stm->state);
    ssize_t n;
    // A signal can interrupt the call before data arrives, so EINTR means try again.
    do {
        n = read(fd, buf, size_t(len));
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return rvpdf_throw(RVPDF_HERE, "read error: %s", strerror(errno));
    return int(n);
}

void close_file(rvpdf_stream* stm) {
    int* fd = static_cast<int*>(stm->state);
    if (close(*fd) < 0)
        rvpdf_warn("close error: %s", strerror(errno));
    rvpdf_free(fd);
}

void seek_file(rvpdf_stream* stm, int offset, int whence) {
    int fd = *static_cast<int*>(stm->state);
    off_t n = lseek(fd, offset, whence);
    // On failure the position and the buffered bytes stay as they were.
    if (n < 0) {
        rvpdf_warn("cannot lseek: %s", strerror(errno));
        return;
    }
    if (n > INT_MAX) {
        // Offsets are ints: a file position past 2^31 - 1 cannot be represented.
        rvpdf_warn("cannot lseek: offset beyond %d", INT_MAX);
        stm->error = 1;
        return;
    }
    stm->pos = int(n);
    // The buffered bytes belong to the old position, so the buffer is emptied.
    stm->rp = stm->bp;
    stm->wp = stm->bp;
}

// The whole block lies in the stream's window from the start, so a refill can only mean that the
// data has ended.
int read_memory(rvpdf_stream*, unsigned char*, int) {
    return 0;
}

void seek_memory(rvpdf_stream* stm, int offset, int whence) {
    int64_t size = stm->ep - stm->bp;
    int64_t at = stm->rp - stm->bp;
    if (whence == 0)
        at = offset;
    else if (whence == 1)
        at += offset;
    else if (whence == 2)
        at = size - offset;
    if (at < 0)
        at = 0;
    if (at > size)
        at = size;
    stm->rp = stm->bp + at;
    // pos stays at the block's length, so wp must be at its end for rvpdf_tell to work: in a block
    // of 100 bytes with rp at 10, 100 - 90 gives 10.
    stm->wp = stm->ep;
}

void close_buffer(rvpdf_stream* stm) {
    rvpdf_drop_buffer(static_cast<rvpdf_buffer*>(stm->state));
}

}  // namespace

// Starts with one reference and an empty buffer, so the first read goes to the callback. Without a
// seek function set afterwards, the stream can only move forward.
rvpdf_stream* rvpdf_new_stream(void* state, rvpdf_read_fn read, rvpdf_close_fn close) {
    rvpdf_stream* stm = static_cast<rvpdf_stream*>(rvpdf_malloc(sizeof(rvpdf_stream)));
    stm->refs = 1;
    stm->error = 0;
    stm->eof = 0;
    stm->pos = 0;
    stm->bp = stm->buf;
    stm->rp = stm->buf;
    stm->wp = stm->buf;
    stm->ep = stm->buf + sizeof stm->buf;
    stm->state = state;
    stm->read = read;
    stm->close = close;
    stm->seek = nullptr;
    return stm;
}

rvpdf_stream* rvpdf_keep_stream(rvpdf_stream* stm) {
    stm->refs++;
    return stm;
}

// Accepts null. The close callback runs before the free because it still needs stm->state.
void rvpdf_drop_stream(rvpdf_stream* stm) {
    if (!stm || --stm->refs > 0)
        return;
    if (stm->close)
        stm->close(stm);
    rvpdf_free(stm);
}

// The stream takes over fd and closes it on the last drop.
rvpdf_stream* rvpdf_open_fd(int fd) {
    int* state = static_cast<int*>(rvpdf_malloc(sizeof(int)));
    *state = fd;
    rvpdf_stream* stm = rvpdf_new_stream(state, read_file, close_file);
    stm->seek = seek_file;
    return stm;
}

rvpdf_stream* rvpdf_open_file(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    return rvpdf_open_fd(fd);
}

// The bytes are not copied, so data must outlive the stream. A negative length counts as empty.
rvpdf_stream* rvpdf_open_memory(const unsigned char* data, int len) {
    rvpdf_stream* stm = rvpdf_new_stream(nullptr, read_memory, nullptr);
    if (len < 0)
        len = 0;
    // The stream never writes through these pointers: its read function produces nothing.
    unsigned char* bytes = const_cast<unsigned char*>(data);
    stm->bp = bytes;
    stm->rp = bytes;
    stm->wp = bytes + len;
    stm->ep = bytes + len;
    stm->pos = len;
    stm->seek = seek_memory;
    return stm;
}

// The stream holds a reference to buf but takes its data pointer and length now, so buf must not
// be resized while the stream is in use.
rvpdf_stream* rvpdf_open_buffer(rvpdf_buffer* buf) {
    rvpdf_stream* stm = rvpdf_open_memory(buf->data, buf->len);
    stm->state = rvpdf_keep_buffer(buf);
    stm->close = close_buffer;
    return stm;
}

// Makes at most one callback, so a count below len does not mean the end of the data. For a
// positive len, 0 means the end or an error met earlier.
int rvpdf_read(rvpdf_stream* stm, unsigned char* buf, int len) {
    if (len <= 0)
        return 0;
    int count = int(stm->wp - stm->rp) < len ? int(stm->wp - stm->rp) : len;
    memcpy(buf, stm->rp, size_t(count));
    stm->rp += count;
    if (count == len || stm->error || stm->eof)
        return count;

    RVPDF_ASSERT(stm->rp == stm->wp);
    int remaining = len - count;
    // Small requests fill the stream's buffer and leave the surplus for later calls; the others go
    // straight into the caller's memory. With a 4096-byte buffer and 100 bytes unread, a request
    // for 1000 has 900 remaining and refills.
    if (remaining < stm->ep - stm->bp) {
        int k = stm->read(stm, stm->bp, int(stm->ep - stm->bp));
        if (k < 0) {
            stm->error = 1;
            return rvpdf_rethrow(RVPDF_HERE, k, "read error");
        }
        if (k == 0) {
            stm->eof = 1;
        } else {
            if (!advance_pos(stm, k))
                return -1;
            stm->rp = stm->bp;
            stm->wp = stm->bp + k;
            int n = k < remaining ? k : remaining;
            memcpy(buf + count, stm->rp, size_t(n));
            stm->rp += n;
            count += n;
        }
    } else {
        int k = stm->read(stm, buf + count, remaining);
        if (k < 0) {
            stm->error = 1;
            return rvpdf_rethrow(RVPDF_HERE, k, "read error");
        }
        if (k == 0)
            stm->eof = 1;
        else if (!advance_pos(stm, k))
            return -1;
        // The buffer no longer ends at the position: a later seek back must not reuse it.
        stm->rp = stm->wp = stm->bp;
        count += k;
    }
    return count;
}

int rvpdf_read_fully(rvpdf_stream* stm, unsigned char* buf, int len) {
    int total = 0;
    while (total < len) {
        int n = rvpdf_read(stm, buf + total, len - total);
        if (n < 0)
            return n;
        if (n == 0)
            break;
        total += n;
    }
    return total;
}

// May be called only when the buffer is used up. It returns nothing: the byte readers compare rp
// and wp afterwards to see whether data came.
void rvpdf_fill_buffer(rvpdf_stream* stm) {
    RVPDF_ASSERT(stm->rp == stm->wp);
    if (stm->error || stm->eof)
        return;
    int k = stm->read(stm, stm->bp, int(stm->ep - stm->bp));
    if (k < 0) {
        stm->error = 1;
        rvpdf_catch(RVPDF_HERE, k, "read error; treating as end of file");
    } else if (k == 0) {
        stm->eof = 1;
    } else if (advance_pos(stm, k)) {
        stm->rp = stm->bp;
        stm->wp = stm->bp + k;
    }
}

rvpdf_error rvpdf_read_all(rvpdf_buffer** out, rvpdf_stream* stm, int64_t initial) {
    *out = nullptr;
    if (initial < 1024)
        initial = 1024;
    // The expectation may come from the file: the first allocation is capped and grows with
    // the data actually read.
    rvpdf_buffer* buf =
        rvpdf_new_buffer(int(initial < kFirstAllocation ? initial : kFirstAllocation));
    for (;;) {
        // Room is made first, since a read of length 0 returns 0 and would look like the end of
        // the data.
        if (buf->len == buf->cap) {
            rvpdf_error code = rvpdf_grow_buffer(buf);
            if (code) {
                rvpdf_drop_buffer(buf);
                return rvpdf_rethrow(RVPDF_HERE, code, "read error");
            }
        }
        // Tested before each read. With initial at 1024, the integer division lets 204999 bytes
        // pass and stops at 205000.
        if (buf->len / 200 > initial) {
            rvpdf_drop_buffer(buf);
            return rvpdf_throw(RVPDF_HERE, "compression bomb detected");
        }
        int n = rvpdf_read(stm, buf->data + buf->len, buf->cap - buf->len);
        if (n < 0) {
            rvpdf_drop_buffer(buf);
            return rvpdf_rethrow(RVPDF_HERE, n, "read error");
        }
        if (n == 0)
            break;
        buf->len += n;
    }
    *out = buf;
    return 0;
}

// CR, LF and CR LF each end a line and are consumed but not stored. After max - 1 characters the
// rest is left for the next call. An empty line and the end of the data both give an empty string.
void rvpdf_read_line(rvpdf_stream* stm, char* buf, int max) {
    int n = 0;
    while (n < max - 1) {
        int c = rvpdf_read_byte(stm);
        if (c < 0)
            break;
        if (c == '\r') {
            if (rvpdf_peek_byte(stm) == '\n')
                rvpdf_read_byte(stm);
            break;
        }
        if (c == '\n')
            break;
        buf[n++] = char(c);
    }
    if (max > 0)
        buf[n] = 0;
}

int rvpdf_tell(rvpdf_stream* stm) {
    // With pos at 4096 and 96 bytes unread, the position is 4000.
    return stm->pos - int(stm->wp - stm->rp);
}

void rvpdf_seek(rvpdf_stream* stm, int offset, int whence) {
    if (stm->seek) {
        // Made absolute first, because the source has already been read ahead of the logical
        // position by the unread bytes.
        if (whence == 1) {
            offset = clamp_int(int64_t(rvpdf_tell(stm)) + offset);
            whence = 0;
        }
        if (whence == 0) {
            int64_t dist = int64_t(stm->pos) - offset;
            // The target is still buffered, so moving rp is enough: with pos 4096 and a full
            // buffer, offset 4000 gives a dist of 96.
            if (dist >= 0 && dist <= stm->wp - stm->bp) {
                stm->rp = stm->wp - dist;
                stm->eof = 0;
                return;
            }
        }
        stm->seek(stm, offset, whence);
        stm->eof = 0;
        return;
    }
    if (whence == 2) {
        rvpdf_warn("cannot seek");
        return;
    }
    // An absolute target becomes a distance to read and discard: from 50, a target of 80 skips 30
    // bytes.
    if (whence == 0)
        offset = clamp_int(int64_t(offset) - rvpdf_tell(stm));
    if (offset < 0) {
        rvpdf_warn("cannot seek backwards");
        return;
    }
    while (offset-- > 0)
        if (rvpdf_read_byte(stm) < 0)
            break;
}

rvpdf_buffer* rvpdf_new_buffer(int size) {
    rvpdf_buffer* buf = static_cast<rvpdf_buffer*>(rvpdf_malloc(sizeof(rvpdf_buffer)));
    buf->refs = 1;
    // A size of 1 or less gets 16 bytes, so the capacity is above zero from the start.
    buf->cap = size > 1 ? size : 16;
    buf->len = 0;
    buf->data = static_cast<unsigned char*>(rvpdf_malloc(buf->cap));
    return buf;
}

rvpdf_buffer* rvpdf_keep_buffer(rvpdf_buffer* buf) {
    buf->refs++;
    return buf;
}

void rvpdf_drop_buffer(rvpdf_buffer* buf) {
    if (!buf || --buf->refs > 0)
        return;
    rvpdf_free(buf->data);
    rvpdf_free(buf);
}

// Shrinking below len cuts the content. The data may move, so pointers into it must be fetched
// again.
void rvpdf_resize_buffer(rvpdf_buffer* buf, int size) {
    if (size < 1)
        size = 1;
    buf->data = static_cast<unsigned char*>(rvpdf_realloc_array(buf->data, size, 1));
    buf->cap = size;
    if (buf->len > size)
        buf->len = size;
}

rvpdf_error rvpdf_grow_buffer(rvpdf_buffer* buf) {
    if (buf->cap == INT_MAX)
        return rvpdf_throw(RVPDF_HERE, "buffer cannot grow past %d bytes", INT_MAX);
    // Computed in 64 bits because cap * 3 can exceed an int; the result is capped at INT_MAX
    // below.
    int64_t next = int64_t(buf->cap) * 3 / 2;
    // Without this floor a capacity of 1 would stay at 1, as 1 * 3 / 2 is 1.
    if (next < 16)
        next = 16;
    rvpdf_resize_buffer(buf, next > INT_MAX ? INT_MAX : int(next));
    return 0;
}
