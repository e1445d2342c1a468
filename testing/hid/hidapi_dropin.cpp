// A drop-in libhidapi-hidraw.so.0 for tests: the same C API, over emulated devices named by the
// environment variable NEXA_HID_DEVICES, entries separated by ';':
//
//     PATH|VID|PID|MANUFACTURER|PRODUCT|PORT
//
// (ids in hex). A device with a PORT is served by testing/hid/hid_chip.py listening on that port of
// 127.0.0.1, or on the Unix stream socket at that path when PORT starts with '/': each open is one
// connection, each write one framed message (2-byte big-endian
// length, the bytes), each input report one framed message from the chip. A device without a
// port (empty or "-") is a plain HID device (a mouse): it opens, takes writes and never answers.
// Opening fails when the chip refuses the connection (the device is gone); an accepted open is
// greeted with an empty message. With NEXA_HID_INIT_FAILURES=N the first N calls of hid_init fail,
// as hidapi's does when it cannot start.
#include <hidapi/hidapi.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

struct Emulated {
    std::string path;
    unsigned short vendor = 0, product = 0;
    std::wstring manufacturer, product_name;
    int port = 0;
    std::string socketPath;  // a Unix stream socket in place of the port
};

std::wstring widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        const size_t end = text.find(separator, at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            return out;
        at = end + 1;
    }
}

std::vector<Emulated> devices() {
    std::vector<Emulated> out;
    const char* env = getenv("NEXA_HID_DEVICES");
    if (!env)
        return out;
    for (const std::string& entry : split(env, ';')) {
        const std::vector<std::string> f = split(entry, '|');
        if (f.size() < 5 || f[0].empty())
            continue;
        Emulated d;
        d.path = f[0];
        d.vendor = static_cast<unsigned short>(strtoul(f[1].c_str(), nullptr, 16));
        d.product = static_cast<unsigned short>(strtoul(f[2].c_str(), nullptr, 16));
        d.manufacturer = widen(f[3]);
        d.product_name = widen(f[4]);
        if (f.size() > 5 && f[5].rfind('/', 0) == 0)
            d.socketPath = f[5];
        else
            d.port = f.size() > 5 && f[5] != "-" ? atoi(f[5].c_str()) : 0;
        out.push_back(std::move(d));
    }
    return out;
}

wchar_t* duplicate(const std::wstring& text) {
    wchar_t* copy = static_cast<wchar_t*>(calloc(text.size() + 1, sizeof(wchar_t)));
    if (copy)
        wmemcpy(copy, text.c_str(), text.size());
    return copy;
}

// Moves all length bytes through send or recv, retrying after interruptions.
template <typename Buffer, typename Step>
bool transferAll(Buffer* data, size_t length, Step step) {
    while (length > 0) {
        const ssize_t n = step(data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

bool sendAll(int fd, const unsigned char* data, size_t length) {
    return transferAll(data, length, [fd](const unsigned char* p, size_t n) {
        return send(fd, p, n, MSG_NOSIGNAL);
    });
}

bool receiveAll(int fd, unsigned char* data, size_t length) {
    return transferAll(data, length,
                       [fd](unsigned char* p, size_t n) { return recv(fd, p, n, 0); });
}

}  // namespace

struct hid_device_ {
    Emulated device;
    int fd = -1;  // -1: a plain device
    bool nonblocking = false;
    std::wstring error;
    hid_device_info* info = nullptr;
    std::vector<unsigned char> pending;  // bytes received from the chip, not yet handed out
};

namespace {

// The next whole framed message in the device's pending bytes, copied to data (cut to length);
// its full size, or -1 when no whole message is pending.
int takeReport(hid_device_* dev, unsigned char* data, size_t length) {
    if (dev->pending.size() < 2)
        return -1;
    const size_t size = (size_t(dev->pending[0]) << 8) | dev->pending[1];
    if (dev->pending.size() < 2 + size)
        return -1;
    const size_t n = size < length ? size : length;
    memcpy(data, dev->pending.data() + 2, n);
    dev->pending.erase(dev->pending.begin(), dev->pending.begin() + long(2 + size));
    return int(n);
}

// Waits up to milliseconds (-1: for ever) for the chip to send, then takes whatever it has sent
// in one receive: 1 with bytes added, 0 when nothing came in time, -1 when the chip went away.
int receiveSome(hid_device_* dev, int milliseconds) {
    if (milliseconds != 0) {
        pollfd p{dev->fd, POLLIN, 0};
        int ready;
        do {
            ready = poll(&p, 1, milliseconds);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0)
            return 0;
        if (ready < 0)
            return -1;
    }
    unsigned char chunk[8192];
    ssize_t n;
    do {
        n = recv(dev->fd, chunk, sizeof chunk, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    if (n <= 0)
        return -1;
    dev->pending.insert(dev->pending.end(), chunk, chunk + n);
    return 1;
}

}  // namespace

extern "C" {

int hid_init(void) {
    static std::atomic<int> calls{0};
    const char* failures = getenv("NEXA_HID_INIT_FAILURES");
    return failures && calls++ < atoi(failures) ? -1 : 0;
}

int hid_exit(void) {
    return 0;
}

static hid_device_info* makeInfo(const Emulated& d) {
    auto* info = static_cast<hid_device_info*>(calloc(1, sizeof(hid_device_info)));
    if (!info)
        return nullptr;
    info->path = strdup(d.path.c_str());
    info->vendor_id = d.vendor;
    info->product_id = d.product;
    info->serial_number = duplicate(L"");
    info->release_number = 0x0100;
    info->manufacturer_string = duplicate(d.manufacturer);
    info->product_string = duplicate(d.product_name);
    info->usage_page = 0xFF00;
    info->usage = 1;
    info->interface_number = 0;
    info->bus_type = HID_API_BUS_USB;
    return info;
}

hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
    hid_device_info* first = nullptr;
    hid_device_info** tail = &first;
    for (const Emulated& d : devices()) {
        if ((vendor_id && vendor_id != d.vendor) || (product_id && product_id != d.product))
            continue;
        if ((*tail = makeInfo(d)) != nullptr)
            tail = &(*tail)->next;
    }
    return first;
}

void hid_free_enumeration(hid_device_info* devs) {
    while (devs) {
        hid_device_info* next = devs->next;
        free(devs->path);
        free(devs->serial_number);
        free(devs->manufacturer_string);
        free(devs->product_string);
        free(devs);
        devs = next;
    }
}

namespace {

// A connected socket to the chip of the device, or -1.
int connectChip(const Emulated& d) {
    if (!d.socketPath.empty()) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (d.socketPath.size() >= sizeof address.sun_path)
            return -1;
        memcpy(address.sun_path, d.socketPath.c_str(), d.socketPath.size());
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return fd;
        if (fd >= 0)
            close(fd);
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(d.port));
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

hid_device* hid_open_path(const char* path) {
    if (!path)
        return nullptr;
    for (const Emulated& d : devices()) {
        if (d.path != path)
            continue;
        auto* dev = new hid_device_;
        dev->device = d;
        if (d.port == 0 && d.socketPath.empty())
            return dev;
        dev->fd = connectChip(d);
        if (dev->fd < 0) {
            delete dev;
            return nullptr;
        }
        // The chip greets an accepted open with an empty message and closes a refused one.
        timeval patience{5, 0};
        setsockopt(dev->fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        unsigned char hello[2];
        if (!receiveAll(dev->fd, hello, 2) || hello[0] != 0 || hello[1] != 0) {
            close(dev->fd);
            delete dev;
            return nullptr;
        }
        timeval forever{0, 0};
        setsockopt(dev->fd, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof forever);
        return dev;
    }
    return nullptr;
}

hid_device* hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t*) {
    for (const Emulated& d : devices())
        if (d.vendor == vendor_id && d.product == product_id)
            return hid_open_path(d.path.c_str());
    return nullptr;
}

int hid_write(hid_device* dev, const unsigned char* data, size_t length) {
    if (!dev || !data || length == 0 || length > 0xFFFF)
        return -1;
    if (dev->fd < 0)
        return int(length);
    std::vector<unsigned char> message(2 + length);
    message[0] = static_cast<unsigned char>(length >> 8);
    message[1] = static_cast<unsigned char>(length & 0xFF);
    memcpy(message.data() + 2, data, length);
    if (!sendAll(dev->fd, message.data(), message.size())) {
        dev->error = L"write to the emulated device failed";
        return -1;
    }
    return int(length);
}

// Reports the chip sent in one go (a long answer's reports) come in with one receive and are
// handed out from the pending bytes, as hidraw hands out its queue. A report begun is waited for
// to its end.
int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
    if (!dev || !data)
        return -1;
    if (dev->fd < 0) {
        if (milliseconds != 0)
            usleep(useconds_t(milliseconds > 0 ? milliseconds : 100) * 1000);
        return 0;
    }
    for (;;) {
        const int n = takeReport(dev, data, length);
        if (n >= 0)
            return n;
        const int got = receiveSome(dev, dev->pending.empty() ? milliseconds : -1);
        if (got == 0)
            return 0;
        if (got < 0) {
            dev->error = L"the emulated device went away";
            return -1;
        }
    }
}

int hid_read(hid_device* dev, unsigned char* data, size_t length) {
    return hid_read_timeout(dev, data, length, dev && dev->nonblocking ? 0 : -1);
}

int hid_set_nonblocking(hid_device* dev, int nonblock) {
    if (!dev)
        return -1;
    dev->nonblocking = nonblock != 0;
    return 0;
}

int hid_send_feature_report(hid_device*, const unsigned char*, size_t) {
    return -1;
}

int hid_get_feature_report(hid_device*, unsigned char*, size_t) {
    return -1;
}

int hid_get_input_report(hid_device*, unsigned char*, size_t) {
    return -1;
}

void hid_close(hid_device* dev) {
    if (!dev)
        return;
    if (dev->fd >= 0)
        close(dev->fd);
    hid_free_enumeration(dev->info);
    delete dev;
}

static int copyString(const std::wstring& text, wchar_t* out, size_t maxlen) {
    if (!out || maxlen == 0)
        return -1;
    const size_t n = text.size() < maxlen - 1 ? text.size() : maxlen - 1;
    wmemcpy(out, text.c_str(), n);
    out[n] = L'\0';
    return 0;
}

int hid_get_manufacturer_string(hid_device* dev, wchar_t* string, size_t maxlen) {
    return dev ? copyString(dev->device.manufacturer, string, maxlen) : -1;
}

int hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen) {
    return dev ? copyString(dev->device.product_name, string, maxlen) : -1;
}

int hid_get_serial_number_string(hid_device* dev, wchar_t* string, size_t maxlen) {
    return dev ? copyString(L"", string, maxlen) : -1;
}

hid_device_info* hid_get_device_info(hid_device* dev) {
    if (!dev)
        return nullptr;
    if (!dev->info)
        dev->info = makeInfo(dev->device);
    return dev->info;
}

int hid_get_indexed_string(hid_device*, int, wchar_t*, size_t) {
    return -1;
}

const wchar_t* hid_error(hid_device* dev) {
    if (!dev)
        return L"no device";
    return dev->error.empty() ? L"Success" : dev->error.c_str();
}

const hid_api_version* hid_version(void) {
    static const hid_api_version version = {HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR,
                                            HID_API_VERSION_PATCH};
    return &version;
}

const char* hid_version_str(void) {
    return HID_API_VERSION_STR;
}

}  // extern "C"
