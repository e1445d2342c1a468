// The object printer. One printer state per print: it counts every character, stores those that
// fit, and puts a space between two tokens only where a reader would otherwise join them.
#include "primt_print.h"

#include <cstring>

namespace {

// Turns an object tree into PDF syntax by recursion: put_obj switches on the kind, and put_array
// and put_dict call back into it for their entries. Each character passes through put, which keeps
// the length, column and separator state, so measuring and writing take the same path and agree on
// the length. rvpdf_fprint_obj depends on that: it prints once without a buffer to size the text,
// then again into memory, and sends the result to the file.
struct Printer {
    char* buf;
    int64_t cap;
    int64_t len;
    int indent;
    bool compact;
    int column;
    // A request for a gap before the next character. put either turns it into a space or discards
    // it, so it may be set even when nothing follows.
    bool separate;
    int last;
};

bool is_delimiter(int c) {
    // strchr also matches the terminating NUL, so without the test of c a zero would count as a
    // delimiter.
    return c && strchr("()<>[]{}/%", c);
}

bool is_name_white(int c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

void put(Printer* p, int c) {
    // A gap is needed only when neither neighbour is a delimiter: 1 then 2 gives "1 2", while 1
    // then /A gives "1/A".
    if (p->separate && !is_delimiter(p->last) && !is_delimiter(c)) {
        // Cleared before the nested call, which would otherwise ask for another space without end.
        p->separate = false;
        put(p, ' ');
    }
    p->separate = false;
    // One byte stays free for the terminator. len advances even when nothing is stored, so the
    // caller learns the full size.
    if (p->buf && p->len < p->cap - 1)
        p->buf[p->len] = char(c);
    p->column = c == '\n' ? 0 : p->column + 1;
    p->len++;
    p->last = c;
}

void puts_(Printer* p, const char* s) {
    while (*s)
        put(p, static_cast<unsigned char>(*s++));
}

void put_int(Printer* p, long long v) {
    char text[24];
    snprintf(text, sizeof text, "%lld", v);
    puts_(p, text);
}

void put_hex_byte(Printer* p, unsigned char c) {
    static const char digits[] = "0123456789ABCDEF";
    put(p, digits[c >> 4]);
    put(p, digits[c & 15]);
}

void indent(Printer* p) {
    for (int i = 0; i < p->indent; i++)
        puts_(p, "  ");
}

// What writing a string literally costs in escapes: the literal form is taken only when it is
// shorter than the hex form would make it worth.
int64_t literal_cost(const unsigned char* s, int len) {
    int64_t cost = 0;
    for (int i = 0; i < len; i++) {
        unsigned char c = s[i];
        if (strchr("()\\\n\r\t\b\f", c) && c)
            cost += 1;
        else if (c < 8)
            cost += 1;
        else if (c < 32)
            cost += 2;
        else if (c >= 127)
            cost += 3;
    }
    return cost;
}

void put_string(Printer* p, rvpdf_obj* obj) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(obj->u.s.buf);
    int len = obj->u.s.len;
    // "abc" costs 0 against a length of 3 and prints as (abc). The bytes FF FE cost 6 against 2
    // and print as <FFFE>. An empty string has 0 on both sides and prints as <>.
    if (literal_cost(s, len) >= len) {
        put(p, '<');
        for (int i = 0; i < len; i++)
            put_hex_byte(p, s[i]);
        put(p, '>');
        return;
    }
    put(p, '(');
    for (int i = 0; i < len; i++) {
        unsigned char c = s[i];
        const char* escape = nullptr;
        switch (c) {
        case '\n':
            escape = "\\n";
            break;
        case '\r':
            escape = "\\r";
            break;
        case '\t':
            escape = "\\t";
            break;
        case '\b':
            escape = "\\b";
            break;
        case '\f':
            escape = "\\f";
            break;
        case '(':
            escape = "\\(";
            break;
        case ')':
            escape = "\\)";
            break;
        case '\\':
            escape = "\\\\";
            break;
        }
        if (escape) {
            puts_(p, escape);
        } else if (c < 32 || c >= 127) {
            // Always three digits: a shorter escape would take a following digit into it.
            char octal[8];
            snprintf(octal, sizeof octal, "\\%03o", c);
            puts_(p, octal);
        } else {
            put(p, c);
        }
    }
    put(p, ')');
}

void put_name(Printer* p, const char* name) {
    put(p, '/');
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(name); *s; s++) {
        unsigned char c = *s;
        // Characters that would end the name or start an escape are written as # and two hex
        // digits: "A B" becomes /A#20B.
        if (is_delimiter(c) || is_name_white(c) || c == '#' || c < 32 || c >= 127) {
            put(p, '#');
            put_hex_byte(p, c);
        } else {
            put(p, c);
        }
    }
}

void put_real(Printer* p, float f) {
    char text[RVPDF_NUMBER_SIZE];
    // Fixed notation with exactly six decimals and no exponent: 1.5 is written as 1.500000.
    rvpdf_ftoa(text, sizeof text, f, 6);
    puts_(p, text);
}

void put_obj(Printer* p, rvpdf_obj* obj);

void put_array(Printer* p, rvpdf_obj* obj) {
    if (p->compact) {
        put(p, '[');
        for (int i = 0; i < obj->u.a.len; i++) {
            put_obj(p, obj->u.a.items[i]);
            // Set after the last entry too, where the closing bracket, being a delimiter, cancels
            // it.
            p->separate = true;
        }
        put(p, ']');
        return;
    }
    puts_(p, "[ ");
    for (int i = 0; i < obj->u.a.len; i++) {
        // The column is checked before an entry, not inside it, so one long entry can still run
        // past the limit.
        if (p->column > 60) {
            put(p, '\n');
            indent(p);
        }
        put_obj(p, obj->u.a.items[i]);
        put(p, ' ');
    }
    put(p, ']');
    p->separate = true;
}

void put_dict(Printer* p, rvpdf_obj* obj) {
    if (p->compact) {
        puts_(p, "<<");
        for (int i = 0; i < obj->u.d.len; i++) {
            put_obj(p, obj->u.d.items[i].k);
            p->separate = true;
            put_obj(p, obj->u.d.items[i].v);
            p->separate = true;
        }
        puts_(p, ">>");
        return;
    }
    puts_(p, "<<\n");
    p->indent++;
    for (int i = 0; i < obj->u.d.len; i++) {
        rvpdf_obj* value = obj->u.d.items[i].v;
        indent(p);
        put_obj(p, obj->u.d.items[i].k);
        put(p, ' ');
        // The wrapped lines of an array value sit one level deeper than its key. A dictionary
        // value raises the indent itself.
        bool deeper = value->kind == RVPDF_ARRAY;
        p->indent += deeper;
        put_obj(p, value);
        p->indent -= deeper;
        put(p, '\n');
    }
    p->indent--;
    indent(p);
    puts_(p, ">>");
}

void put_obj(Printer* p, rvpdf_obj* obj) {
    // A null pointer gets a marker of its own, distinct from the null of an RVPDF_NULL object.
    if (!obj) {
        puts_(p, "<NULL>");
        return;
    }
    switch (obj->kind) {
    case RVPDF_NULL:
        puts_(p, "null");
        return;
    case RVPDF_BOOL:
        puts_(p, obj->u.b ? "true" : "false");
        return;
    case RVPDF_INT:
        put_int(p, obj->u.i);
        return;
    case RVPDF_REAL:
        // The stored double is narrowed first, so 16777217 prints as 16777216.000000.
        put_real(p, float(obj->u.f));
        return;
    case RVPDF_STRING:
        put_string(p, obj);
        return;
    case RVPDF_NAME:
        put_name(p, obj->u.name.n);
        return;
    case RVPDF_ARRAY:
        put_array(p, obj);
        return;
    case RVPDF_DICT:
        put_dict(p, obj);
        return;
    case RVPDF_INDIRECT:
        put_int(p, obj->u.r.num);
        put(p, ' ');
        put_int(p, obj->u.r.gen);
        puts_(p, " R");
        return;
    }
    puts_(p, "<unknown object>");
}

}  // namespace

int64_t rvpdf_sprint_obj(char* buf, int64_t cap, rvpdf_obj* obj, int compact) {
    Printer p = {buf, buf ? cap : 0, 0, 0, compact != 0, 0, false, 0};
    put_obj(&p, obj);
    // Ends the text at its length or, when it was cut, in the last byte: with cap 4, "12345"
    // leaves "123".
    if (buf && cap > 0)
        buf[p.len < cap ? p.len : cap - 1] = 0;
    return p.len;
}

int64_t rvpdf_fprint_obj(FILE* file, rvpdf_obj* obj, int compact) {
    int64_t len = rvpdf_sprint_obj(nullptr, 0, obj, compact);
    // The size is passed on as an int, so len + 1 must still fit in one.
    if (len >= INT32_MAX)
        return -1;
    char local[1024];
    char* text = local;
    // Forms of up to 1023 characters fit the local array with their terminator; longer ones go to
    // the heap.
    if (len + 1 > int64_t(sizeof local))
        text = static_cast<char*>(rvpdf_malloc(int(len + 1)));
    rvpdf_sprint_obj(text, len + 1, obj, compact);
    bool written = fwrite(text, 1, size_t(len), file) == size_t(len) && fputc('\n', file) != EOF;
    if (text != local)
        rvpdf_free(text);
    return written ? len : -1;
}

void rvpdf_debug_obj(rvpdf_obj* obj) {
    rvpdf_fprint_obj(stdout, obj, 0);
}

void rvpdf_debug_ref(rvpdf_obj* obj) {
    rvpdf_debug_obj(rvpdf_resolve_hook(obj));
}
