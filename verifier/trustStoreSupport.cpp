// Helpers shared by the TrustStore sources: the process-wide state, DN and serial texts, and the
// locked whole-file input and output of the two table files.
#include "Buffer.h"
#include "Name.h"
#include "RevokedCertificate.h"
#include "RevokedCertificates.h"
#include "nameTables.h"
#include "trustStoreState.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

TrustStoreState& trustState() {
    static TrustStoreState state;
    return state;
}

std::string serialKey(const char* text) {
    std::string key;
    for (const char* p = text ? text : ""; *p; ++p) {
        if (key.empty() && *p == '0')
            continue;
        key.push_back(char(std::toupper(static_cast<unsigned char>(*p))));
    }
    return key.empty() ? "0" : key;
}

std::string dnText(const Name* name) {
    if (!name)
        return {};
    std::unique_ptr<char[]> text(name->toDnString(nameOidTable, nameKeyTable, nameTableRows));
    return text ? std::string(text.get()) : std::string();
}

bool equalsNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

class OpenFile {
public:
    OpenFile(const char* path, int flags)
        : fd(::open(path, flags | O_CLOEXEC | O_NOFOLLOW, 0644)) {}
    ~OpenFile() {
        if (fd >= 0)
            ::close(fd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    // Blocks until the whole file is locked for reading (F_RDLCK) or writing (F_WRLCK).
    bool lock(short type) const {
        struct flock range = {};
        range.l_type = type;
        range.l_whence = SEEK_SET;
        return fd >= 0 && fcntl(fd, F_SETLKW, &range) == 0;
    }
    int fd;
};

}  // namespace

unsigned char loadFileNoFollow(Buffer* buffer, const char* path) {
    OpenFile file(path, O_RDONLY);
    return file.lock(F_RDLCK) ? buffer->readFd(file.fd) : 0;
}

unsigned char saveFileNoFollow(Buffer* buffer, const char* path) {
    // Truncated only once the lock is held, so a reader sees the old or the new table whole.
    OpenFile file(path, O_WRONLY | O_CREAT);
    if (!file.lock(F_WRLCK) || ftruncate(file.fd, 0) < 0 || fchmod(file.fd, 0644) < 0)
        return 0;
    return buffer->writeFd(file.fd);
}

void indexSerials(CrlSlotData* slot) {
    slot->serials.clear();
    const RevokedCertificates* entries = slot->crl ? slot->crl->peekRevokedCertificates() : nullptr;
    if (!entries)
        return;
    slot->serials.reserve(size_t(entries->getCount()));
    for (int i = 0; i < entries->getCount(); ++i) {
        std::unique_ptr<char[]> text(entries->peekAt(i)->getSerialNumberText(16));
        // The first entry of a serial listed twice is the one reported.
        slot->serials.emplace(serialKey(text.get()), i);
    }
}
